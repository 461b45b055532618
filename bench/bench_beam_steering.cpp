// The steering computation alone: angles to the phase of every channel, on the one-IC box
// and on a four-IC chain. Target: under 20 microseconds per beam. The steering through the
// service against bare round trips is bench_beam_steering.py.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/utils.h"
#include "devices/wavix.h"
#include "sim/kit_gen.h"
#include "tables/aakit_table.h"

namespace {

namespace fs = std::filesystem;
using qrn::Value;
using qrn::devices::Wavix;

std::shared_ptr<Wavix> steeringDevice(int ics) {
    const fs::path root = fs::temp_directory_path() / ("qrn-bench-steer-" + std::to_string(ics));
    fs::create_directories(root / "files");
    qrn::utils::initRoot(root, root / "files", root / "log");
    qrn::sim::generateKitFiles(root / "files", 5, ics * 4);
    auto w = std::make_shared<Wavix>("BENCH", "127.0.0.1", 5, nullptr);
    w->chainIcMap = {ics};
    w->numBoard = ics;
    w->aakitMgt =
        std::make_shared<qrn::tables::AAKitTableManager>(5, ics * 4, 1, std::vector<int64_t>{5});
    w->aakitMgt->getAAKitList(false);
    if (!w->aakitMgt->selectAAKit(Value("ARRAY" + std::to_string(ics * 4) + "_28")).isOk())
        return nullptr;
    return w;
}

void phases(benchmark::State& state) {
    auto w = steeringDevice(static_cast<int>(state.range(0)));
    if (!w) {
        state.SkipWithError("no kit");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        qrn::RetType r = w->convertAngleToPhaseMatrix(Value(-40 + (i++ % 17) * 5), Value(30));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(phases)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();

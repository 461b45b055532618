// Beam steering in the core: the steering computation alone (target under 20 microseconds
// per beam), and setBeamAngle and a full beam-table sync against bare socket round trips of
// the same commands to the same simulated box, in one run. The same comparison through
// QRNCoreService from Python is bench_beam_steering.py.
// Each comparison runs twice: with the box's thread sleeping between commands (argument 0;
// a round trip then includes waking it, which costs more the longer the client worked in
// between) and with the box polling busily (argument 1; the round trip is the wire alone,
// so the difference is the library's own time).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/tcp_conn.h"
#include "core/log.h"
#include "core/utils.h"
#include "devices/wavix/wavix.h"
#include "sim/data/cali_gen.h"
#include "sim/data/kit_gen.h"
#include "sim/devices/wavix/bbox.h"
#include "tables/aakit_table.h"

namespace {

namespace fs = std::filesystem;
using qrn::Value;
using qrn::devices::Wavix;

class ErrorsOnlySink : public qrn::LogSink {
  public:
    bool enabled(const std::string&, int level) override { return level >= 40; }
    void emit(const std::string&, int, const std::string&, const std::string&) override {}
};

// One box on loopback and one started device: 28 GHz, kit selected, TX.
struct Rig {
    qrn::sim::BeamformerBox box;
    std::shared_ptr<Wavix> dev;
    std::vector<std::string> steerLines, syncLines;
    bool ok = false;

    Rig() {
        qrn::setLogSink(std::make_shared<ErrorsOnlySink>());
        const fs::path root = fs::temp_directory_path() / "qrn-bench-steering";
        fs::create_directories(root / "files");
        qrn::utils::initRoot(root, root / "files", root / "log");
        box.start();
        qrn::sim::CaliGenOptions o;
        o.sn = box.config().sn;
        qrn::sim::writeCaliFile(root / "files", o);
        qrn::sim::generateKitFiles(root / "files", 5, 4);
        auto conn = std::make_shared<qrn::comm::TcpConn>(box.address());
        if (!conn->initConnection()) return;
        dev = std::make_shared<Wavix>(box.config().sn, box.address(), 5, conn);
        dev->queryFirmware();
        dev->chainIcMap = {1};
        qrn::Dict types;
        types.set(Value(5), Value(5));
        dev->supportDevTypes = Value(types);
        dev->constructDefaultTC(Value::list({Value(8), Value(6), Value(2), Value(11)}));
        if (!dev->instanceInit(false).isOk() || !dev->setOperatingFreq(Value(28)).isOk()) return;
        dev->aakitMgt->getAAKitList(false);
        if (!dev->selectAAKit(Value("ARRAY4_28")).isOk() ||
            !dev->setRFMode(Value(qrn::RFMode::TX)).isOk())
            return;
        box.clearCommands();
        for (int i = 0; i < 17; ++i) steer(i);
        steerLines = box.commands();
        box.clearCommands();
        ok = dev->loadBeamPatternTable(false, true).isOk();
        syncLines = box.commands();
    }
    qrn::RetType steer(int i) {
        return dev->setBeamAngle(Value(2.0), Value(-40 + (i % 17) * 5), Value(0));
    }
};

Rig& rig() {
    static Rig* r = new Rig();
    return *r;
}

// Sets the box's way of waiting from the benchmark's argument.
void boxWaits(const benchmark::State& state) {
    rig().box.device().setBusyPoll(std::chrono::microseconds(state.range(0) ? 1000 : 0));
}

class Bare {
  public:
    Bare() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(rig().box.device().port()));
        ::inet_pton(AF_INET, rig().box.address().c_str(), &sa.sin_addr);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Bare() { ::close(fd_); }
    bool ok() const { return ok_; }
    bool exchange(const std::string& cmd) {
        const std::string line = cmd + "\r\n";
        char buf[64];
        return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(line.size()) &&
               ::recv(fd_, buf, sizeof buf, 0) > 0;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

void phases(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) return state.SkipWithError("set-up failed");
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            r.dev->convertAngleToPhaseMatrix(Value(-40 + (i++ % 17) * 5), Value(30)));
}

void steer(benchmark::State& state) {
    boxWaits(state);
    Rig& r = rig();
    if (!r.ok) return state.SkipWithError("set-up failed");
    int i = 0;
    for (auto _ : state)
        if (!r.steer(i++).isOk()) return state.SkipWithError("steer failed");
}

void bareSteer(benchmark::State& state) {
    boxWaits(state);
    Bare b;
    if (!rig().ok || !b.ok()) return state.SkipWithError("set-up failed");
    std::size_t i = 0;
    for (auto _ : state)
        if (!b.exchange(rig().steerLines[i++ % rig().steerLines.size()]))
            return state.SkipWithError("exchange failed");
}

// The bare round trip after the given microseconds of client work: what the pause alone
// costs, since the box's thread idles between commands.
void bareSteerBusy(benchmark::State& state) {
    boxWaits(state);
    Bare b;
    if (!rig().ok || !b.ok()) return state.SkipWithError("set-up failed");
    std::size_t i = 0;
    for (auto _ : state) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(state.range(1));
        while (std::chrono::steady_clock::now() < until) {
        }
        if (!b.exchange(rig().steerLines[i++ % rig().steerLines.size()]))
            return state.SkipWithError("exchange failed");
    }
}
BENCHMARK(bareSteerBusy)
    ->ArgsProduct({{0}, {20, 45}})
    ->ArgNames({"busy", "work_us"})
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void sync(benchmark::State& state) {
    boxWaits(state);
    Rig& r = rig();
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state)
        if (!r.dev->loadBeamPatternTable(false, true).isOk())
            return state.SkipWithError("sync failed");
    state.counters["round_trips"] = static_cast<double>(r.syncLines.size());
}

void bareSync(benchmark::State& state) {
    boxWaits(state);
    Bare b;
    if (!rig().ok || !b.ok()) return state.SkipWithError("set-up failed");
    for (auto _ : state)
        for (const auto& line : rig().syncLines)
            if (!b.exchange(line)) return state.SkipWithError("exchange failed");
}

// Each comparison with the box sleeping (0) and polling busily (1), repeated.
void bothWaits(benchmark::internal::Benchmark* b) {
    b->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
}

BENCHMARK(phases);
BENCHMARK(bareSteer)->Apply(bothWaits);
BENCHMARK(steer)->Apply(bothWaits);
BENCHMARK(bareSync)->Apply(bothWaits)->Unit(benchmark::kMillisecond);
BENCHMARK(sync)->Apply(bothWaits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

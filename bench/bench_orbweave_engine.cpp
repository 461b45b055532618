// The tile's steering and engine computation of one beam in the core: the phase matrix of
// an angle, the kit and table offsets, the rounding, the gain checks and the steps of both
// polarisations, without the exchange. bench_orbweave.py runs this program beside its NumPy
// peer of the same math and compares the two in one run.
//
//     bench_orbweave_engine [beams]   prints "us_per_beam <median of 9 runs>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "comm/tcp_conn.h"
#include "core/log.h"
#include "devices/base/value_access.h"
#include "devices/orbweave/orbweave.h"
#include "sim/devices/orbweave/tile.h"

namespace {

using qrn::List;
using qrn::Value;
using qrn::devices::OrbweaveCell;

class ErrorsOnlySink : public qrn::LogSink {
  public:
    bool enabled(const std::string&, int level) override { return level >= 40; }
    void emit(const std::string&, int, const std::string&, const std::string&) override {}
};

class BenchTile : public OrbweaveCell {
  public:
    using OrbweaveCell::OrbweaveCell;

  protected:
    void editionSettings() override { chainIcMap = {1}; }
};

}  // namespace

int main(int argc, char** argv) {
    const int beams = argc > 1 ? std::atoi(argv[1]) : 20000;
    qrn::setLogSink(std::make_shared<ErrorsOnlySink>());
    qrn::sim::OrbweaveTile sim;
    sim.start();
    auto conn = std::make_shared<qrn::comm::TcpConn>(sim.address());
    if (!conn->initConnection()) return 2;
    auto tile = std::make_shared<BenchTile>("BENCH-TILE", sim.address(), 50, conn);
    tile->finishConstruction();
    if (!tile->instanceInit(false).isOk()) return 2;
    const Value tx(qrn::devices::ICMode::TX);
    std::vector<double> thetas;
    for (int t = -40; t <= 40; t += 5) thetas.push_back(t);
    int64_t checksum = 0;
    auto one = [&](int i) {
        // What a steer computes: the matrix, the reference of both polarisations, the steps.
        Value matrix =
            tile->convertAngleToPhaseMatrix(Value(thetas[i % thetas.size()]), Value(30.0)).data;
        Value ref = qrn::devices::citem(tile->uiConfig, Value("TX"));
        for (const char* p : {"HORIZON", "VERTICAL"}) {
            Value& part = qrn::devices::item(ref, Value(p));
            qrn::devices::item(part, Value("PHASE")) = matrix;
            Value& gains = qrn::devices::item(
                qrn::devices::item(qrn::devices::item(part, Value("GAIN")), Value(0)), Value(0));
            for (int64_t h = 0; h < 4; ++h) qrn::devices::item(gains, Value(h)) = Value(0.0);
        }
        const OrbweaveCell::EngineTables tables = tile->engineTables(tx);
        Value dev = qrn::devices::citem(tile->devConfig, Value("TX"));
        tile->convertChain(tables, 0, 0, ref, nullptr, dev);
        checksum +=
            qrn::devices::at(dev, {Value("HORIZON"), Value("PHASE"), Value(0), Value(0), Value(1)})
                .asInt();
    };
    for (int i = 0; i < 1000; ++i) one(i);
    std::vector<double> runs;
    for (int r = 0; r < 9; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < beams; ++i) one(i);
        std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
        runs.push_back(d.count() / beams);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("us_per_beam %.3f\nchecksum %lld\n", runs[runs.size() / 2],
                static_cast<long long>(checksum));
    sim.stop();
    return 0;
}

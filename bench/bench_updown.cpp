// The converter base driver in the core alone against bare blocking-socket round trips of
// the same command text to the same simulated converter (polling busily, so a round trip
// is the wire alone): setUDFreq (equation, harmonic windows, one exchange, status) and
// getUDState (one exchange, decoding, members). The Python figures are bench_updown.py's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "comm/tcp_conn.h"
#include "devices/updown/udconverter.h"
#include "sim/devices/updown/converter.h"

namespace {

using qrn::Value;

// One simulated converter serves all benchmarks; it is started on first use and never deleted.
// With busy polling its thread does not have to be woken for each command, which would otherwise
// dominate a short round trip.
qrn::sim::UpDownConverter& converter() {
    static auto* c = [] {
        auto* d = new qrn::sim::UpDownConverter();
        d->start();
        d->device().setBusyPoll(std::chrono::microseconds(2000));
        return d;
    }();
    return *c;
}

// Opens a new connection and prepares a driver on it, all before the caller's timed loop. Returns
// null when the connection fails, so callers must check before using it.
std::shared_ptr<qrn::devices::UDConverter> driver() {
    auto conn = std::make_shared<qrn::comm::TcpConn>(converter().address());
    conn->setConnTimeout(2.0);
    if (!conn->initConnection()) return nullptr;
    auto u =
        std::make_shared<qrn::devices::UDConverter>("BENCH-UDC", converter().address(), 23, conn);
    u->initDevStruct();
    return u;
}

// Sends cmd as given, so it must already carry its line end. Connecting and setting the socket
// option are not timed.
void bare(benchmark::State& state, const std::string& cmd) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is written out here and has to match the one the simulated converter listens on;
    // address() supplies only the host.
    a.sin_port = htons(5025);
    inet_pton(AF_INET, converter().address().c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[256];
    for (auto _ : state) {
        if (send(fd, cmd.data(), cmd.size(), 0) < 0 || recv(fd, buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("exchange failed");
            // break instead of return, so the socket is still closed after a failed exchange.
            break;
        }
    }
    close(fd);
}

void BM_BareSetFreq(benchmark::State& s) {
    // The number is the ud of BM_SetUDFreq times 1000 (25000000 x 1000), so both benchmarks ask
    // for the same frequency.
    bare(s, "SET_LO_FREQ 25000000000\r\n");
}
void BM_BareAllStatus(benchmark::State& s) {
    bare(s, "GET_ALL_STATUS\r\n");
}

void BM_SetUDFreq(benchmark::State& state) {
    auto u = driver();
    if (!u) return state.SkipWithError("connect failed");
    // The three values fit together: 28000000 - 3000000 = 25000000, the converter frequency as the
    // difference of the other two. They are built once, outside the timing.
    const Value ud(25000000), rf(28000000), fi(3000000);
    for (auto _ : state)
        if (!u->setUDFreq(ud, rf, fi).isOk()) return state.SkipWithError("set failed");
}

void BM_GetUDState(benchmark::State& state) {
    auto u = driver();
    if (!u) return state.SkipWithError("connect failed");
    for (auto _ : state)
        if (!u->getUDState().isOk()) return state.SkipWithError("state failed");
}

}  // namespace

// Real time is needed because a round trip is mostly waiting for another thread, which CPU time
// would leave out. Each bare exchange stands directly before the driver call it is compared with.
BENCHMARK(BM_BareSetFreq)->UseRealTime();
BENCHMARK(BM_SetUDFreq)->UseRealTime();
BENCHMARK(BM_BareAllStatus)->UseRealTime();
BENCHMARK(BM_GetUDState)->UseRealTime();
BENCHMARK_MAIN();

// One command round trip through _TCPConn against a bare blocking socket round trip to the
// same simulated device. The library should add less than 20% to the bare round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/tcp_conn.h"
#include "core/log.h"
#include "sim/transports/tcp_device.h"

namespace {

using qrn::comm::TcpConn;
using qrn::sim::TcpDevice;
using qrn::sim::TcpReply;

// An array and not a pointer, because the bare benchmark takes its length with sizeof: 7 bytes
// with the terminating zero, of which 6 are sent.
const char kCmd[] = "PING\r\n";

// Created and started on first use, with the reply set before the start, and then shared by all
// three benchmarks. The object is never deleted; main stops it once the last run is over.
TcpDevice& device() {
    static TcpDevice* dev = [] {
        auto* d = new TcpDevice();
        d->setReply("PING", TcpReply::text("PONG\r\n"));
        d->start();
        return d;
    }();
    return *dev;
}

// A sink that has every line below error level switched off, like an application that
// logs errors only.
class ErrorsOnlySink : public qrn::LogSink {
  public:
    // 40 is the ERROR level of Python's logging; lower levels are refused here, and emit discards
    // even the lines that pass.
    bool enabled(const std::string&, int level) override { return level >= 40; }
    void emit(const std::string&, int, const std::string&, const std::string&) override {}
};

// The timed body shared by the two library benchmarks, which differ only in the log sink they set
// before calling it. Connecting, the timeout and building the command value stay outside the loop,
// so only the exchange is measured.
void runConn(benchmark::State& state) {
    TcpConn conn(device().address());
    conn.setConnTimeout(2.0);
    if (!conn.initConnection()) {
        state.SkipWithError("connect failed");
        return;
    }
    const qrn::Value cmd(kCmd);
    for (auto _ : state) {
        qrn::RetType r = conn.sendCmd(cmd, qrn::RspType::RSP_STRING, 0.0);
        if (!r.isOk()) {
            state.SkipWithError("exchange failed");
            // Leaves with break rather than return, so that the connection is still closed below.
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    conn.closeConnection();
}

void BM_TcpConnRoundTrip(benchmark::State& state) {
    // Sets its own sink state instead of relying on the default, because main mixes the
    // repetitions of the benchmarks in random order.
    qrn::setLogSink(nullptr);
    runConn(state);
}

void BM_TcpConnRoundTripErrorsOnlySink(benchmark::State& state) {
    // The previous sink has to be put back at the end, since a repetition of another benchmark may
    // follow directly.
    auto prev = qrn::setLogSink(std::make_shared<ErrorsOnlySink>());
    runConn(state);
    qrn::setLogSink(prev);
}

// The baseline: same device, same command bytes and no delay for small packets, but nothing
// between the loop and the socket calls.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(device().port()));
    ::inet_pton(AF_INET, device().address().c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    char buf[1024];
    for (auto _ : state) {
        // send returns a signed value and the sizeof expression is unsigned; a result of -1
        // converts to a huge number, differs from 6 and so counts as a failure too.
        if (::send(fd, kCmd, sizeof kCmd - 1, MSG_NOSIGNAL) != sizeof kCmd - 1 ||
            ::recv(fd, buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    ::close(fd);
}

// Repeated and interleaved (see main), so that load from other processes hits all three
// alike; the ratio uses the medians.
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->Repetitions(8)->ReportAggregatesOnly();
BENCHMARK(BM_TcpConnRoundTrip)->UseRealTime()->Repetitions(8)->ReportAggregatesOnly();
BENCHMARK(BM_TcpConnRoundTripErrorsOnlySink)->UseRealTime()->Repetitions(8)->ReportAggregatesOnly();

// Keeps the median real time per benchmark so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Median per bare function name, in nanoseconds, the default unit, which none of the three
    // benchmarks changes. Runs with an error leave no entry.
    std::map<std::string, double> realNs;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                realNs[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The flag is inserted straight after the program name, so a setting given by the user comes
    // later and wins. args and interleave must live as long as argv is used, because argv now
    // points into them.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that was filtered out or failed yields 0.0, and the check below then prints no
    // ratio for it.
    auto get = [&](const char* name) {
        auto it = reporter.realNs.find(name);
        return it == reporter.realNs.end() ? 0.0 : it->second;
    };
    // With medians of 20000 ns bare and 23000 ns through the library, the line shows 1.150 and
    // +15.0%. The limit is only printed; the exit status stays 0 either way.
    double bare = get("BM_BareSocketRoundTrip");
    for (const char* lib : {"BM_TcpConnRoundTrip", "BM_TcpConnRoundTripErrorsOnlySink"}) {
        double t = get(lib);
        if (bare > 0 && t > 0)
            std::printf("%s / bare socket: %.3f (library adds %+.1f%%, limit +20%%)\n", lib,
                        t / bare, (t / bare - 1) * 100);
    }
    // Must come after the last run, as every benchmark connects to this one device.
    device().stop();
    benchmark::Shutdown();
    return 0;
}

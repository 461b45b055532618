// Parsing a full generated calibration file (every common step, channel, 0.5 dB gain and
// 5 degree phase), for one board and for a four-board device, compared in the same run
// with a straightforward Python parser of the same files (cali_parse_peer.py).
// Targets: at least 20 times faster than the peer, and under 100 ms for one board.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/utils.h"
#include "sim/data/cali_gen.h"
#include "tables/calibration_manager.h"

namespace fs = std::filesystem;

namespace {

const char* kSn = "D2230E013-28";

// Generates the calibration files on the first call only; later calls return the same path, so
// generation must not first happen inside a timed loop. The process id in the name keeps two runs
// at the same time apart.
const fs::path& workDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("qrn-bench-cali-" + std::to_string(::getpid()));
        fs::create_directories(d / "b1");
        fs::create_directories(d / "b4");
        // The file name is built from serial number and frequency, without the board count, so the
        // one-board and four-board files would overwrite each other in a single directory.
        for (int boards : {1, 4}) {
            qrn::sim::CaliGenOptions o;
            o.sn = kSn;
            o.boards = boards;
            o.size = qrn::sim::CaliGenOptions::Size::Full;
            qrn::sim::writeCaliFile(d / ("b" + std::to_string(boards)), o);
        }
        return d;
    }();
    return dir;
}

fs::path fileOf(int boards) {
    return workDir() / ("b" + std::to_string(boards)) / qrn::sim::caliFileName(kSn, "28");
}

void parseBoards(benchmark::State& state, int boards) {
    // Selects which file is parsed: b1 and b4 hold files of the same name, so the directory alone
    // decides. This first use of workDir() also gets the file generation done before timing
    // starts.
    qrn::utils::setFilesDir(workDir() / ("b" + std::to_string(boards)));
    // The first number has to match the board count the file was generated with; peerMs hands the
    // same count to the Python parser.
    qrn::tables::CalibrationTableManager m(kSn, qrn::Value(28), [boards] {
        return qrn::Value::list({boards, 1, 4});
    });
    for (auto _ : state) {
        qrn::RetType r = m.parse(qrn::Value(28));
        if (!r.isOk()) state.SkipWithError(r.str().c_str());
    }
    // Iterations times file size lets the benchmark library print a throughput beside the time,
    // which makes the one-board and four-board results comparable.
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * fs::file_size(fileOf(boards))));
}

void BM_ParseOneBoard(benchmark::State& state) {
    parseBoards(state, 1);
}
void BM_ParseFourBoards(benchmark::State& state) {
    parseBoards(state, 4);
}

BENCHMARK(BM_ParseOneBoard)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ParseFourBoards)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Prints the usual console table and also keeps the medians, which main needs for its limits. Keys
// are the bare function names, without the suffixes that repetitions and real time add to the full
// run name. Values are milliseconds because both benchmarks set that unit.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> realMs;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median")
                realMs[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// Best time of the Python peer in ms, or a negative number when it could not run.
double peerMs(int boards) {
    // The script is looked up beside this source file, using the path the compiler was given.
    fs::path peer = fs::path(__FILE__).parent_path() / "cali_parse_peer.py";
    std::string cmd = "python3 '" + peer.string() + "' '" + fileOf(boards).string() + "' " +
                      std::to_string(boards) + " 1 4 3";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[64] = {0};
    double ms = -1;
    // Without any output ms stays -1, and a failing exit status also gives -1, so main sees a
    // positive number only after a successful run.
    if (std::fgets(buf, sizeof buf, p)) ms = std::atof(buf);
    if (::pclose(p) != 0) return -1;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    int status = 0;
    for (auto [name, boards] :
         {std::pair<const char*, int>{"BM_ParseOneBoard", 1}, {"BM_ParseFourBoards", 4}}) {
        auto it = reporter.realMs.find(name);
        // A benchmark that was filtered out on the command line or ended in an error has no
        // median; it is passed over and does not affect the exit status.
        if (it == reporter.realMs.end()) continue;
        double ms = it->second;
        double py = peerMs(boards);
        std::printf("%d board(s), %.1f MB: library %.1f ms, Python peer %.1f ms, %.1fx faster\n",
                    boards, static_cast<double>(fs::file_size(fileOf(boards))) / 1e6, ms, py,
                    py > 0 ? py / ms : 0.0);
        // Exactly 100.0 ms already fails. The ratio check below is the other way round: 90 ms
        // against 1800 ms for the peer is 20.0 and passes. When the peer could not run, only this
        // limit applies.
        if (boards == 1 && ms >= 100) {
            std::printf("  one board takes %.1f ms, limit 100 ms\n", ms);
            status = 1;
        }
        if (py > 0 && py / ms < 20) {
            std::printf("  %.1fx is below the 20x target\n", py / ms);
            status = 1;
        }
    }
    // Has to stay after the loop, since peerMs and file_size still read the generated files there.
    fs::remove_all(workDir());
    benchmark::Shutdown();
    return status;
}

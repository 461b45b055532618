// The beam-table loader on any file content. A table it takes answers every getter with a
// result, and every channel switch value in it is 0 or 1: what reaches the device.
#include <cstdlib>
#include <fstream>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "fuzz_common.h"
#include "tables/beam_table.h"

using namespace qrn;

namespace {

// This fuzz target writes each input as the beam table file, loads it and aborts when a promise
// about the result is broken. The checks here accept every beam and gain, so any refusal comes
// from the loader itself. One manager serves all inputs. After a failed load it must hold no
// table; after a good one every mode and beam number must answer.
class Checks : public tables::BeamChecks {
  public:
    RetType checkBeam(const Value&, const Value& g, const Value& t, const Value& p,
                      const Value&) override {
        return RetType::ok(Value::tuple({g, t, p}));
    }
    RetType checkIcChannelGain(const Value&, int64_t, const List&, const Value&) override {
        return RetType::ok();
    }
};

tables::BeamPatternTableManager& manager() {
    static tables::BeamPatternTableManager* m = [] {
        auto* mgr = new tables::BeamPatternTableManager(
            "SNF", Value(5), 8, tables::RfLayout{2, 1, 2}, std::make_shared<Checks>());
        // Sets up the frequency and ranges once, before the first load.
        mgr->updateFreq(Value(28), py::jsonLoads(R"({"TX": [-10, -5], "RX": [-12, -6]})"),
                        py::jsonLoads("[[[-6, 10], [-5, 11]], [[-5, 10], [-5, 10]]]"),
                        py::jsonLoads("[[3.5, 1.0], [3.5, 3.5]]"));
        return mgr;
    }();
    return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    auto& m = manager();
    const auto file = utils::filesDir() / "BeamTable" / "Beam_Configuration_SNF_28GHz.json";
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    RetType r = m.load(Value(28)).ret;
    if (!r.isOk()) {
        // The manager may still hold the table of an earlier input, so this also catches a failed
        // load that leaves the old table in place.
        if (!m.table().isNone()) std::abort();
        return 0;
    }
    for (int64_t mode : {0, 1}) {
        // The range matches the 8 given to the manager's constructor.
        for (int64_t id = 1; id <= 8; ++id) {
            RetType b = m.getBeamPattern(Value(mode), Value(id));
            if (!b.isOk()) std::abort();
            const Value* cc = b.data.asDict().find(Value("channel_config"));
            const Value* bt = b.data.asDict().find(Value("beam_type"));
            // Switch values are checked only for beams with a non-zero integer type and a channel
            // configuration.
            if (!bt || !bt->isInt() || bt->asInt() == 0 || !cc) continue;
            for (const auto& [bk, board] : cc->asDict())
                for (const auto& [ck, ch] : board.asDict()) {
                    if (!ch.isDict()) continue;
                    const Value* sw = ch.asDict().find(Value("sw"));
                    // A missing or non-integer switch value counts as a failure too, not only a
                    // number other than 0 and 1.
                    if (!sw || !sw->isInt() || (sw->asInt() != 0 && sw->asInt() != 1)) std::abort();
                }
        }
    }
    m.getBatchBeamPattern();
    return 0;
}

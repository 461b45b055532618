/*
 * Applies a whole configuration map to the beam tables and then syncs the device. The angle
 * section goes first, then the TX and RX gains, with each entry passing through a setter of the
 * sequencer. Before a setter runs, the record it may change is saved in an Undo; a failed result
 * and an exception both lead to a restore from there. The sync runs only once the entries have
 * been accepted, and its failure is returned with the new records left in place.
 */
#include "devices/fastbeam/import.h"

#include <map>
#include <utility>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/fastbeam/pattern_models.h"

namespace qrn::devices::fastbeam {

namespace {

// The entries an import changed, as they were before it touched them.
class Undo {
  public:
    explicit Undo(BeamSetManager& mgr) : mgr_(mgr) {}
    void keepFbs(int64_t id) {
        // An id outside the table is skipped because fbsEntry needs one in range; the setter still
        // receives it. A second text for the same id must not replace the first snapshot, or
        // restore would bring back a value from the middle of the import.
        if (id < 0 || id >= mgr_.maxFbsBeamCnt() || fbs_.count(id)) return;
        // A record that did not exist yet is created by this read, so after a restore it stays in
        // the table with the fields it was created with.
        auto rec = mgr_.fbsEntry(id);
        fbs_.emplace(id, std::make_pair(rec, rec->fields()));
    }
    void keepTdbs(RFMode mode, int64_t id) {
        // The key pairs mode and id, since TX beam 3 and RX beam 3 are separate records. Integer
        // key 3 and text "3" in one section reach the same record, and the first snapshot wins.
        if (id < 0 || id >= mgr_.maxTdbsBeamCnt() || tdbs_.count({mode, id})) return;
        auto rec = mgr_.tdbsEntry(mode, id);
        tdbs_.emplace(std::make_pair(mode, id), std::make_pair(rec, rec->fields()));
    }
    void restore() {
        // Writes into the live records instead of replacing them, so holders of the shared
        // pointers see the old values again.
        for (auto& [id, saved] : fbs_) saved.first->restoreFields(saved.second);
        for (auto& [key, saved] : tdbs_) saved.first->restoreFields(saved.second);
    }

  private:
    BeamSetManager& mgr_;
    std::map<int64_t, std::pair<std::shared_ptr<WavixDuoFBSPattern>, WavixDuoFBSPattern::Fields>>
        fbs_;
    std::map<std::pair<RFMode, int64_t>,
             std::pair<std::shared_ptr<WavixDuoTDBSPattern>, WavixDuoTDBSPattern::Fields>>
        tdbs_;
};

const Dict& mapOf(const Value& v, const char* what) {
    if (!v.isDict()) pytext::wrongType(what, "a dict", v);
    return v.asDict();
}

// A section that may be absent, empty or none; otherwise it must be a map.
const Dict* section(const Value* v, const char* what) {
    if (!v || v->isNone()) return nullptr;
    const Dict& d = mapOf(*v, what);
    return d.empty() ? nullptr : &d;
}

// int() of an id: an integer as it is, a number cut toward zero, a text read as a
// decimal whole number (ValueError when it is none).
int64_t idOf(const Value& v) {
    if (v.isStr()) {
        auto n = py::parseInt(v.asStr());
        if (!n)
            raise(Error::Kind::ValueError,
                  "invalid literal for int() with base 10: " + py::strRepr(v.asStr()));
        return *n;
    }
    return pytext::toInt(v, "beam id");
}

// float() of "rf_mhz": a number, or a text holding one; none otherwise, with the reason.
std::optional<double> mhzOf(const Value* v, std::string& why) {
    // `why` is filled only when no number is returned; a missing key is reported in the same way
    // as none.
    if (v && v->isNumber()) return v->asFloat();
    if (v && v->isStr()) {
        if (auto d = py::parseFloat(v->asStr())) return d;
        why = "ValueError: could not convert string to float: " + py::strRepr(v->asStr());
        return std::nullopt;
    }
    why = "TypeError: float() argument must be a string or a real number, not '" +
          py::typeName(v ? *v : Value()) + "'";
    return std::nullopt;
}

RetType setPattern(Device& dev, FastBeamSequencer& seq, Undo& undo, const Value& idText,
                   const Value& cfg) {
    if (!idText.isStr()) pytext::wrongType("fbs_id", "str", idText);
    const Dict& entry = mapOf(cfg, "fbs_cfg");
    const int64_t beamId = idOf(idText);
    const std::string id = idText.asStr();
    const Value* mhz = entry.find(Value("rf_mhz"));
    std::string why;
    auto f = mhzOf(mhz, why);
    if (!f) {
        std::string msg = "Invalid RF frequency for beam_id " + id + ": " +
                          py::str(mhz ? *mhz : Value()) + ". Must be a number.";
        dev.logger().exception("%s", {Value(msg)}, why);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    }
    // The map gives MHz while the records hold kHz: 28000 becomes 28000000.0.
    const Value kHz(*f * 1000.0);
    const Value *theta = entry.find(Value("theta")), *phi = entry.find(Value("phi"));
    const Value *az = entry.find(Value("az")), *el = entry.find(Value("el"));
    undo.keepFbs(beamId);
    RetType r;
    // theta and phi win when both pairs are complete. Only presence is tested, so a key holding
    // none still counts and goes on to the setter.
    if (theta && phi) {
        r = seq.setFastBeamPatternThetaPhi(Value(beamId), kHz, *theta, *phi);
    } else if (az && el) {
        r = seq.setFastBeamPatternAzEl(Value(beamId), kHz, *az, *el);
    } else {
        std::string msg = "Invalid FBS config for beam_id " + id + ": " + py::str(cfg);
        dev.logger().error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    }
    if (!r.isOk()) {
        // The setter's own code is replaced by ERROR; its message survives inside the text.
        std::string msg = "Failed to set FBS config for beam_id " + id + ": " + py::str(r.msg);
        dev.logger().error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR, msg);
    }
    return RetType();
}

RetType setGainsForMode(FastBeamSequencer& seq, Undo& undo, RFMode mode, const char* key,
                        const Dict& data) {
    const Dict* gains = section(data.find(Value(key)), key);
    if (!gains) return RetType();
    const char* modeName = mode == RFMode::TX ? "TX" : "RX";
    for (const auto& [idValue, cfg] : *gains) {
        const Dict& entry = mapOf(cfg, "gain entry");
        const Value *enable = entry.find(Value("enable")), *com = entry.find(Value("com")),
                    *ele = entry.find(Value("ele"));
        // Unlike the angle keys, a none here counts as absent. False and 0 are present values, so
        // enable false with com 0 and ele 0 is a complete entry.
        auto missing = [](const Value* v) { return !v || v->isNone(); };
        if (missing(enable) || missing(com) || missing(ele))
            return RetType::fail(RetCode::ERROR_INVALID_PARAMETER,
                                 std::string("Invalid TDBS config for rf_mode ") + modeName +
                                     ", beam_id " + py::str(idValue) + ": " + py::str(cfg) +
                                     ". Must include 'enable', 'com', and 'ele' keys.");
        const int64_t beamId = idOf(idValue);
        undo.keepTdbs(mode, beamId);
        RetType r =
            seq.setFastBeamGain(Value(mode), Value(beamId), Value(py::truthy(*enable)), *com, *ele);
        // Entries set earlier in the loop stay changed at this point; the caller does the restore.
        if (!r.isOk()) return r;
    }
    return RetType();
}

}  // namespace

RetType importFastBeamConfig(Device& dev, FastBeamSequencer& seq, const Value& data) {
    const Dict& d = mapOf(data, "data");
    // Each key must be there, yet may hold none or an empty map. Such a section changes nothing,
    // and with all three empty only the sync runs.
    for (const char* key : {"phase", "tx_gain", "rx_gain"})
        if (!d.contains(Value(key)))
            return RetType::fail(RetCode::ERROR_INVALID_PARAMETER,
                                 std::string("FBS config must contain ") + key + ".");
    Undo undo(*seq.beamPatternMgr());
    RetType r;
    try {
        if (const Dict* phase = section(d.find(Value("phase")), "phase"))
            for (const auto& [id, cfg] : *phase) {
                r = setPattern(dev, seq, undo, id, cfg);
                // The first failure ends the section, and the checks on r below then keep the gain
                // sections from running.
                if (!r.isOk()) break;
            }
        if (r.isOk()) r = setGainsForMode(seq, undo, RFMode::TX, "tx_gain", d);
        if (r.isOk()) r = setGainsForMode(seq, undo, RFMode::RX, "rx_gain", d);
    } catch (...) {
        // An exception, such as the ValueError for a bad id text, bypasses the check on r below,
        // so the records are put back here before it goes on.
        undo.restore();
        throw;
    }
    if (!r.isOk()) {
        undo.restore();
        return r;
    }
    RetType synced = seq.syncFastBeamConfig();
    return synced.isOk() ? RetType() : synced;
}

}  // namespace qrn::devices::fastbeam

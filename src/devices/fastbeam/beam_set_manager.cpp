/*
 * Keeps one record per beam id in two tables, one for FBS beams and one per RF mode for TDBS
 * beams, and reads, edits, saves and restores them. A null pattern kind means the device lacks
 * that layout. Getters check layout and id, then hand out the stored record itself, not a copy;
 * the setters and serializers build on them. Deserializing and restoring put a new record in the
 * slot instead, so a record fetched earlier is then no longer the table's. Bad ids mostly become
 * failed results, while wrong argument types raise.
 */
#include "devices/fastbeam/beam_set_manager.h"

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"

namespace qrn::devices::fastbeam {

namespace {

const char* kNoFbs = "FBS layout is not configured for this device";
const char* kNoTdbs = "TDBS layout is not configured for this device";

std::string invalidFbs(const Value& id) {
    return "Invalid FBS beam id: " + py::str(id);
}
std::string invalidTdbs(const Value& id) {
    return "Invalid TDBS beam id: " + py::str(id);
}

// The record's own errors that become results; any other error reaches the caller.
bool isRecordRejection(const Error& e) {
    return e.kind() == Error::Kind::ValueError || e.kind() == Error::Kind::IndexError;
}

// The text of an error as Python's str() shows it (a KeyError quotes its key).
std::string errorText(const Error& e) {
    return e.kind() == Error::Kind::KeyError ? py::strRepr(messageOf(e)) : messageOf(e);
}

}  // namespace

BeamSetManager::BeamSetManager(int64_t maxFbsBeamCnt, int64_t maxTdbsBeamCnt,
                               const PatternKind* fbsKind, const PatternKind* tdbsKind,
                               bool isWebMode)
    : maxFbs_(maxFbsBeamCnt),
      fbsKind_(fbsKind),
      maxTdbs_(maxTdbsBeamCnt),
      tdbsKind_(tdbsKind),
      isWebMode_(isWebMode) {}

// Accepts an RFMode member, an int or bool, or an IntEnum member of another type by its number. A
// plain enum member of another type is a type error even if its number would fit, and an unknown
// number is a ValueError.
RFMode BeamSetManager::modeOf(const Value& v) {
    const EnumInfo* info = enumInfoOf(RFMode{});
    int64_t value = 0;
    if (v.isEnum() && v.asEnum().type == info) return static_cast<RFMode>(v.asEnum().value);
    if (v.isInt() || v.isBool()) {
        value = v.asInt();
    } else if (v.isEnum() && v.asEnum().type->base == EnumInfo::Base::IntEnum) {
        value = v.asEnum().value;
    } else {
        pytext::wrongType("mode", "an RFMode member or its value", v);
    }
    if (!info->memberName(value))
        raise(Error::Kind::ValueError, py::repr(v) + " is not a valid RFMode");
    return static_cast<RFMode>(value);
}

// Valid ids run from 0 to count - 1, so with a count of 64 the id 64 gives none. Out of range is
// an empty result that the caller words itself; a wrong type raises.
std::optional<int64_t> BeamSetManager::idInRange(const Value& id, int64_t count) const {
    // Tested first because such a number doesn't fit the 64-bit asInt() below; it is an integer
    // all the same, so it counts as out of range and not as a wrong type.
    if (id.kind() == Value::Kind::BigInt) return std::nullopt;
    if (!id.isInt() && !id.isBool()) pytext::wrongType("beam id", "an int", id);
    int64_t v = id.asInt();
    if (v < 0 || v >= count) return std::nullopt;
    return v;
}

// Returns a reference to the table's own pointer, so callers can replace the record as well as
// read it. A missing record is created on first access. The id must have passed idInRange and the
// layout must exist, as neither is checked here.
PatternPtr& BeamSetManager::fbsSlot(int64_t id) {
    PatternPtr& slot = fbsTable_[id];
    if (!slot) slot = fbsKind_->create(Value(id));
    return slot;
}

// Finds the table of a mode by linear search and appends an empty one if there is none, so the
// tables stand in order of first use.
BeamSetManager::ModeTable& BeamSetManager::modeTable(RFMode mode) {
    for (auto& t : tdbsTables_)
        if (t.mode == mode) return t;
    tdbsTables_.push_back({mode, {}});
    return tdbsTables_.back();
}

PatternPtr& BeamSetManager::tdbsSlot(RFMode mode, int64_t id) {
    PatternPtr& slot = modeTable(mode).entries[id];
    if (!slot) slot = tdbsKind_->create(Value(id));
    return slot;
}

// Resets to default records: the tables are emptied and then filled for every id up to the
// maximum. Only the listed modes are reset; tables of other modes keep their records. Records
// handed out before stay alive with their holders but no longer belong to the tables.
void BeamSetManager::initializeBeamTable(const std::vector<RFMode>& modes) {
    if (fbsKind_) {
        fbsTable_.clear();
        for (int64_t id = 0; id < maxFbs_; ++id) fbsSlot(id);
        logger_.info("Initialized FBS beam table with %s", {Value(fbsKind_->name)});
    }
    if (tdbsKind_) {
        for (RFMode mode : modes) {
            modeTable(mode).entries.clear();
            for (int64_t id = 0; id < maxTdbs_; ++id) tdbsSlot(mode, id);
        }
        logger_.info("Initialized TDBS beam table with %s", {Value(tdbsKind_->name)});
    }
}

RetType BeamSetManager::getFBSBeamPattern(const Value& fbsId) {
    if (!fbsKind_) return RetType::fail(RetCode::ERROR_BF_BEAM, kNoFbs);
    auto id = idInRange(fbsId, maxFbs_);
    if (!id) return RetType::fail(RetCode::ERROR_BF_BEAM, invalidFbs(fbsId));
    return RetType::ok(Value(ObjectPtr(fbsSlot(*id))));
}

RetType BeamSetManager::getTDBSBeamPattern(const Value& mode, const Value& tdbsId) {
    if (!tdbsKind_) return RetType::fail(RetCode::ERROR_BF_BEAM, kNoTdbs);
    // The mode is converted before the id is checked, and an invalid one raises instead of giving
    // a failed result.
    RFMode m = modeOf(mode);
    auto id = idInRange(tdbsId, maxTdbs_);
    if (!id) return RetType::fail(RetCode::ERROR_BF_GAIN, invalidTdbs(tdbsId));
    return RetType::ok(Value(ObjectPtr(tdbsSlot(m, *id))));
}

namespace {
// Works on the outcome of a getter, so a missing layout or a bad id passes straight through. The
// record is shared with the table, which is why changing it here is enough and nothing is stored
// back.
RetType applyUpdate(RetType got, const Kwargs& fields, RetCode rejected) {
    if (!got.isOk()) return got;
    auto record = got.data.objectAs<BasePattern>();
    try {
        record->updateElement({}, fields);
    } catch (const Error& e) {
        if (!isRecordRejection(e)) throw;
        return RetType::fail(rejected, e.message());
    }
    return RetType();
}
}  // namespace

RetType BeamSetManager::setFBSBeamPattern(const Value& fbsId, const Kwargs& fields) {
    return applyUpdate(getFBSBeamPattern(fbsId), fields, RetCode::ERROR_BF_BEAM);
}

RetType BeamSetManager::setTDBSBeamPattern(const Value& mode, const Value& tdbsId,
                                           const Kwargs& fields) {
    return applyUpdate(getTDBSBeamPattern(mode, tdbsId), fields, RetCode::ERROR_BF_GAIN);
}

RetType BeamSetManager::serializeFBS(const Value& fbsId) {
    RetType got = getFBSBeamPattern(fbsId);
    if (!got.isOk()) return got;
    return RetType::ok(got.data.objectAs<BasePattern>()->serialize());
}

RetType BeamSetManager::serializeTDBS(const Value& mode, const Value& tdbsId) {
    RetType got = getTDBSBeamPattern(mode, tdbsId);
    if (!got.isOk()) return got;
    return RetType::ok(got.data.objectAs<BasePattern>()->serialize());
}

namespace {
// Rebuilds a record; the record's own errors become a result with `code`.
std::variant<PatternPtr, RetType> rebuild(const PatternKind& kind, const Value& data,
                                          RetCode code) {
    try {
        return kind.fromDict(data);
    } catch (const Error& e) {
        if (e.kind() != Error::Kind::KeyError && e.kind() != Error::Kind::TypeError &&
            e.kind() != Error::Kind::ValueError)
            throw;
        return RetType::fail(code, "Failed to deserialize beam: " + errorText(e));
    }
}
}  // namespace

RetType BeamSetManager::deserializeFBS(const Value& fbsId, const Value& data) {
    if (!fbsKind_) return RetType::fail(RetCode::ERROR_BF_PHASE, kNoFbs);
    // The id range of the getters holds here too: an entry outside it would never be
    // read or synced.
    auto id = idInRange(fbsId, maxFbs_);
    if (!id) return RetType::fail(RetCode::ERROR_BF_PHASE, invalidFbs(fbsId));
    auto r = rebuild(*fbsKind_, data, RetCode::ERROR_BF_PHASE);
    if (auto* fail = std::get_if<RetType>(&r)) return *fail;
    // Replaces the pointer in the slot rather than the contents of the record, so holders of the
    // old record don't see the new values.
    fbsSlot(*id) = std::get<PatternPtr>(r);
    return RetType();
}

RetType BeamSetManager::deserializeTDBS(const Value& mode, const Value& tdbsId, const Value& data) {
    if (!tdbsKind_) return RetType::fail(RetCode::ERROR_BF_GAIN, kNoTdbs);
    RFMode m = modeOf(mode);
    auto id = idInRange(tdbsId, maxTdbs_);
    if (!id) return RetType::fail(RetCode::ERROR_BF_GAIN, invalidTdbs(tdbsId));
    auto r = rebuild(*tdbsKind_, data, RetCode::ERROR_BF_GAIN);
    if (auto* fail = std::get_if<RetType>(&r)) return *fail;
    tdbsSlot(m, *id) = std::get<PatternPtr>(r);
    return RetType();
}

// Typed access for C++ callers, who get exceptions in place of results: a failed lookup, a missing
// layout included, becomes an IndexError, and a record of another pattern type a TypeError.
std::shared_ptr<WavixDuoFBSPattern> BeamSetManager::fbsEntry(int64_t id) {
    RetType r = getFBSBeamPattern(Value(id));
    if (!r.isOk()) raise(Error::Kind::IndexError, r.msgText());
    auto rec = r.data.objectAs<WavixDuoFBSPattern>();
    if (!rec) raise(Error::Kind::TypeError, "FBS entry is not a WavixDuoFBSPattern");
    return rec;
}

std::shared_ptr<WavixDuoTDBSPattern> BeamSetManager::tdbsEntry(RFMode mode, int64_t id) {
    RetType r = getTDBSBeamPattern(Value(mode), Value(id));
    if (!r.isOk()) raise(Error::Kind::IndexError, r.msgText());
    auto rec = r.data.objectAs<WavixDuoTDBSPattern>();
    if (!rec) raise(Error::Kind::TypeError, "TDBS entry is not a WavixDuoTDBSPattern");
    return rec;
}

// The returned table is a copy, but its pointers lead to the live records: adding or dropping
// entries has no effect on the manager, editing a record does.
BeamSetManager::Table BeamSetManager::fbsTable() const {
    return Table(fbsTable_.begin(), fbsTable_.end());
}

std::vector<std::pair<RFMode, BeamSetManager::Table>> BeamSetManager::tdbsTables() const {
    std::vector<std::pair<RFMode, Table>> out;
    for (const auto& mt : tdbsTables_)
        out.emplace_back(mt.mode, Table(mt.entries.begin(), mt.entries.end()));
    return out;
}

namespace {
// Writes a list of (id, map) tuples, the exact shape that restoreState checks for.
Value tableState(const BeamSetManager::Table& t) {
    List l;
    for (const auto& [id, rec] : t) l.push_back(Value::tuple({Value(id), rec->serialize()}));
    return Value(std::move(l));
}
}  // namespace

// Both keys are written even when a layout is missing, in which case its part is empty.
// restoreState relies on this for "tdbs", which it requires in any case.
Value BeamSetManager::state() const {
    Dict tdbs;
    for (const auto& [mode, t] : tdbsTables()) tdbs.set(Value(mode), tableState(t));
    Dict s;
    s.set(Value("fbs"), tableState(fbsTable()));
    s.set(Value("tdbs"), Value(std::move(tdbs)));
    return Value(std::move(s));
}

// Unlike the deserialize methods this one raises on bad input, including errors from rebuilding a
// record. Ids that the state doesn't mention keep their present records, so this overlays the
// tables rather than clearing them.
void BeamSetManager::restoreState(const Value& state) {
    if (!state.isDict()) pytext::wrongType("beam manager state", "a dict", state);
    const Dict& s = state.asDict();
    auto entries = [](const Value* v, const char* what) -> const std::vector<Value>& {
        if (!v || !v->isList())
            raise(Error::Kind::ValueError, std::string(what) + " entries missing");
        return v->asList();
    };
    auto idOf = [](const Value& pair, int64_t count) {
        if (!pair.isTuple() || pair.items().size() != 2 || !pair.items()[0].isInt())
            raise(Error::Kind::ValueError, "a saved entry is an (id, map) pair");
        int64_t id = pair.items()[0].asInt();
        if (id < 0 || id >= count) raise(Error::Kind::ValueError, "saved beam id out of range");
        return id;
    };
    // Everything is rebuilt aside first, so a bad state changes nothing.
    std::vector<std::pair<int64_t, PatternPtr>> fbs;
    // The "fbs" part is looked at only if the device has that layout; otherwise it may be missing
    // or malformed without an error.
    if (fbsKind_)
        for (const Value& p : entries(s.find(Value("fbs")), "fbs"))
            fbs.emplace_back(idOf(p, maxFbs_), fbsKind_->fromDict(p.items()[1]));
    std::vector<std::pair<RFMode, std::vector<std::pair<int64_t, PatternPtr>>>> tdbs;
    const Value* t = s.find(Value("tdbs"));
    if (!t || !t->isDict()) raise(Error::Kind::ValueError, "tdbs entries missing");
    if (tdbsKind_)
        for (const auto& [mode, list] : t->asDict()) {
            tdbs.push_back({modeOf(mode), {}});
            for (const Value& p : entries(&list, "tdbs"))
                tdbs.back().second.emplace_back(idOf(p, maxTdbs_),
                                                tdbsKind_->fromDict(p.items()[1]));
        }
    // From here on the rebuilt records are put into the live tables, in the order they were saved;
    // if an id occurs twice, the later entry wins.
    for (auto& [id, rec] : fbs) fbsSlot(id) = rec;
    for (auto& [mode, list] : tdbs)
        for (auto& [id, rec] : list) tdbsSlot(mode, id) = rec;
}

// The mode list and the logger name are set before the tables are filled, because filling uses the
// list and writes log lines. Afterwards every FBS id, and every TDBS id in both TX and RX, has a
// default record.
WavixDuoBeamSetManager::WavixDuoBeamSetManager(bool isWebMode)
    : BeamSetManager(kMaxFbsBeams, kMaxTdbsBeams, &WavixDuoFBSPattern::kind(),
                     &WavixDuoTDBSPattern::kind(), isWebMode) {
    modeList_ = {RFMode::TX, RFMode::RX};
    setLoggerName("BeamMgr.WavixDuo");
    initializeBeamTable(modeList_);
}

}  // namespace qrn::devices::fastbeam

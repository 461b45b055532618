/*
 * Loads, checks, edits and saves the beam table of a device, which is one dictionary with a map of
 * beams for TX and one for RX. load() fixes the frequency, the kit name and the file path, then
 * reads the JSON file, brings an old layout up to date and checks the result, or passes the whole
 * request to a host callback. Readers fall back on a generated channel beam for an id that has no
 * record. Setters work on a copy and replace table_ only when every check has passed, and saving
 * comes after that. updateFreq() has to supply the gain data before a default beam is needed or an
 * old table is converted.
 */
#include "tables/beam_table.h"

#include <cmath>
#include <cstdio>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "tables/aakit_file.h"

namespace qrn::tables {

namespace {

using Kind = Error::Kind;

// Records hold the kind as this bare integer under "beam_type", not as an enum member, so code
// that examines a record compares with the number.
constexpr int64_t kBeamValue = static_cast<int64_t>(BeamType::BEAM);
constexpr int64_t kChannelValue = static_cast<int64_t>(BeamType::CHANNEL);

// The strings serve both as top-level keys of the table and as the member names that modeByName()
// looks up, so they have to match in both places. Their order puts TX before RX when a table is
// created, converted or checked.
const char* const kModeNames[] = {"TX", "RX"};

// Beam ids, board numbers and channel numbers become dictionary keys through this plain decimal
// text, without padding, so beam 5 is "5" and never "05".
std::string num(int64_t v) {
    return std::to_string(v);
}

// The message is only the quoted key. checkStoredTable() depends on that when it puts "missing "
// in front of errors of this kind.
[[noreturn]] void keyError(const Value& key) {
    raise(Kind::KeyError, py::repr(key));
}

// Python's container[key] for the kinds the tables hold.
const Value& item(const Value& c, const Value& key) {
    if (c.isDict()) {
        // An absent key raises and does not yield none, so code that accepts absence calls find()
        // itself and tests the pointer.
        if (const Value* v = c.asDict().find(key)) return *v;
        keyError(key);
    }
    if (c.isList() || c.isTuple()) {
        // The gain data may be dictionaries or lists, and the same call serves both: here the key
        // has to be a position. Negative positions count from the end, so with three items -1
        // becomes 2, while -4 becomes -1 and is refused.
        if (!key.isInt() && !key.isBool())
            raise(Kind::TypeError, py::typeName(c) + " indices must be integers or slices, not " +
                                       py::typeName(key));
        const auto& items = c.items();
        int64_t i = key.asInt();
        int64_t n = static_cast<int64_t>(items.size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) raise(Kind::IndexError, py::typeName(c) + " index out of range");
        // The reference points into the container, so it is good only while that container lives
        // and stays unchanged. Callers that go on to modify the container take a copy.
        return items[static_cast<std::size_t>(i)];
    }
    raise(Kind::TypeError, "'" + py::typeName(c) + "' object is not subscriptable");
}
const Value& item(const Value& c, const std::string& key) {
    return item(c, Value(key));
}
const Value& item(const Value& c, const char* key) {
    return item(c, Value(key));
}
// On a dictionary the number is looked up as an integer key, and on a list or tuple it is a
// position.
const Value& item(const Value& c, int64_t idx) {
    return item(c, Value(idx));
}

// The dict entry to change in place (the container copies itself first when shared).
Value& entry(Value& c, const std::string& key) {
    // Absence raises here and creates nothing, so a wrong mode or field name cannot quietly add a
    // new key to a table.
    if (!c.isDict()) raise(Kind::TypeError, "'" + py::typeName(c) + "' object is not a map");
    Value* v = c.asDict().find(Value(key));
    if (!v) keyError(Value(key));
    return *v;
}

// Data behind host handles, so the core reads plain values.
Value plain(const Value& v) {
    switch (v.kind()) {
        // The data an object gives may contain further handles, so it is walked again. An object
        // that offers no data stays as it is and is left for later type checks to judge.
        case Value::Kind::Object: {
            Value out;
            if (v.asObject() && v.asObject()->toData(out)) return plain(out);
            return v;
        }
        case Value::Kind::List: {
            List l;
            for (const auto& e : v.asList()) l.push_back(plain(e));
            return Value(std::move(l));
        }
        case Value::Kind::Tuple: {
            Tuple t;
            for (const auto& e : v.asTuple().items) t.items.push_back(plain(e));
            return Value(std::move(t));
        }
        // Keys are converted as well as values, since the lookups in this code use plain texts and
        // integers.
        case Value::Kind::Dict: {
            Dict d;
            for (const auto& [k, e] : v.asDict()) d.set(plain(k), plain(e));
            return Value(std::move(d));
        }
        default:
            return v;
    }
}

// NaN has to be excluded explicitly: every ordering comparison with it is false, so a test for
// "too large" would not stop it.
bool finiteReal(const Value& v) {
    return v.isInt() || (v.isFloat() && std::isfinite(v.asFloat()));
}

void requireFiniteReal(const Value& v, const std::string& what) {
    if (!finiteReal(v))
        raise(Kind::ValueError, what + " must be a finite number, not " + py::repr(v));
}

// a + b and a < b for numbers, as Python computes them.
Value add(const Value& a, const Value& b) {
    if (!a.isNumber() || !b.isNumber())
        raise(Kind::TypeError, "unsupported operand type(s) for +: '" + py::typeName(a) +
                                   "' and '" + py::typeName(b) + "'");
    // One float makes the sum a float: 10 + 2.5 gives 12.5, while 10 + 5 stays the integer 15.
    if (a.isFloat() || b.isFloat()) return Value(a.asFloat() + b.asFloat());
    int64_t out = 0;
    // Python integers grow without limit but these have 64 bits, so a sum that does not fit raises
    // and does not wrap round.
    if (__builtin_add_overflow(a.asInt(), b.asInt(), &out))
        raise(Kind::OverflowError, "gain sum out of range");
    return Value(out);
}
bool less(const Value& a, const Value& b) {
    if (!a.isNumber() || !b.isNumber())
        raise(Kind::TypeError, "'<' not supported between instances of '" + py::typeName(a) +
                                   "' and '" + py::typeName(b) + "'");
    if (a.isFloat() || b.isFloat()) return a.asFloat() < b.asFloat();
    // Two integers are compared as integers because a double cannot represent every 64-bit value
    // beyond 2^53.
    return a.asInt() < b.asInt();
}

// A batch may carry other keys next to these two. The loops over a batch skip such keys and do not
// refuse them.
bool isModeName(const Value& k) {
    return k.isStr() && (k.asStr() == "TX" || k.asStr() == "RX");
}

// A beam kind: the steering kind and the value stored under "beam_type".
struct BeamKind {
    bool steering;
    Value value;
};
BeamKind toBeamKind(const Value& v) {
    const EnumInfo* info = enumInfoOf(BeamType{});
    if (v.isInt() || v.isBool()) {
        int64_t x = v.asInt();
        // A plain number has to belong to a BeamType member, otherwise an unknown kind would be
        // stored and the table refused at the next load.
        if (!info->memberName(x)) raise(Kind::ValueError, num(x) + " is not a valid BeamType");
        return {x == kBeamValue, Value(x)};
    }
    // The enum type is compared along with the number, so a member of some other enum that happens
    // to share BEAM's number does not count as steering.
    if (v.isEnum())
        return {v.asEnum().type == info && v.asEnum().value == kBeamValue, Value(v.asEnum().value)};
    raise(Kind::AttributeError, "'" + py::typeName(v) + "' object has no attribute 'value'");
}

// A flag-set argument: a member of the set or an int of its bits.
int64_t flagBits(const Value& v, const EnumInfo& info) {
    int64_t x = 0;
    if (v.isInt() || v.isBool())
        x = v.asInt();
    else if (v.isEnum())
        x = v.asEnum().value;
    else
        raise(Kind::TypeError,
              "argument of type '" + py::typeName(v) + "' is not a valid " + info.name);
    // Both forms of the argument end in this one test, so callers can go straight on to testing
    // single bits of the result.
    if (!info.accepts(x)) raise(Kind::ValueError, num(x) + " is not a valid " + info.name);
    return x;
}

// Stored under VERSION and compared by load() with the leading "v" included. The text is built
// once, on first use.
const std::string& currentVersion() {
    static const std::string v = "v" + std::string(kBeamTableVersion);
    return v;
}

// A text id such as "5" is refused here, which is why the batch code turns its text keys into
// integers before it sets a beam. The range is left to readBeam().
int64_t beamIdOf(const Value& v) {
    if (!v.isInt() && !v.isBool())
        raise(Kind::TypeError,
              "'<' not supported between instances of '" + py::typeName(v) + "' and 'int'");
    return v.asInt();
}

// Saving and the comparison in load() must share these options. If they change, existing files no
// longer match the generated text and are rewritten when next loaded.
std::string dumpTable(const Value& table) {
    py::JsonOptions o;
    o.indent = 2;
    o.ensureAscii = false;
    o.escapeRawBytes = true;
    return py::jsonDumps(table, o);
}

RetType failure(RetCode code, std::string msg) {
    return RetType::fail(code, std::move(msg));
}

}  // namespace

// With serial "A1", a frequency of 28.5 and kit "K" the name is
// Beam_Configuration_A1_28.5GHz_K.json. An empty kit name drops its underscore too, giving
// Beam_Configuration_A1_28.5GHz.json.
std::string beamTableFileName(const std::string& sn, const Value& freq, const std::string& kit) {
    std::string f;
    if (freq.isInt() || freq.isBool()) {
        f = num(freq.asInt());
    } else if (freq.kind() == Value::Kind::BigInt) {
        f = freq.asBigInt().digits;
    } else if (freq.isFloat()) {
        double d = freq.asFloat();
        // A whole float loses its fraction, so 28 and 28.0 lead to the same file. Without this
        // step the type of the argument would decide which table is loaded.
        if (py::floorMod(d, 1.0) == 0.0) {
            // A whole double below this bound fits into 64 bits, whose limit is about 9.22e18, and
            // converting a larger one would be undefined behaviour. Larger values are printed
            // directly: the biggest double has 309 digits, so the buffer of 400 is enough.
            if (std::fabs(d) < 9.0e18) {
                f = num(static_cast<int64_t>(d));
            } else {
                char buf[400];
                std::snprintf(buf, sizeof buf, "%.0f", d);
                f = buf;
            }
        } else {
            f = py::floatRepr(d);
        }
    } else {
        raise(Kind::TypeError, "frequency must be a number, not " + py::typeName(freq));
    }
    return "Beam_Configuration_" + sn + "_" + f + "GHz" + (kit.empty() ? "" : "_" + kit) + ".json";
}

// If the host's answer could not be read as a result record, ret is just a default-made
// placeholder. hostIsRecord remembers this so that record() can tell the two cases apart.
BeamOutcome::BeamOutcome(HostResult h)
    : ret(h.record.value_or(RetType())),
      host(std::move(h.object)),
      hostIsRecord(h.record.has_value()) {}

const RetType& BeamOutcome::record() const {
    // Raises when the host returned something other than a result record, so the placeholder is
    // not mistaken for a success. Without a host object ret is the real answer and is returned
    // directly.
    if (host && !hostIsRecord)
        raise(Kind::AttributeError,
              "'" + py::typeName(*host) + "' object has no attribute 'RetCode'");
    return ret;
}

BeamPatternTableManager::BeamPatternTableManager(std::string sn, Value devtype, int64_t numBeam,
                                                 RfLayout layout,
                                                 std::shared_ptr<BeamChecks> checks, bool webMode)
    : webMode_(webMode),
      checks_(std::move(checks)),
      sn_(std::move(sn)),
      devtype_(std::move(devtype)),
      numBeam_(numBeam),
      layout_(layout) {
    // Counts below 1 would make every default beam and channel lookup meaningless.
    if (layout.boards < 1 || layout.icsPerBoard < 1 || layout.channelsPerIc < 1)
        raise(Kind::ValueError, "RF layout counts must be at least 1");
    // In web mode the directory stays empty, and load() then sets no path either. restoreState()
    // insists on the same state.
    if (!webMode_) defaultDir_ = utils::filesDir() / "BeamTable";
    // The loops that build channel records run up to this total and cut it into groups of
    // channelsPerIc. Two boards with 4 ICs of 4 channels give 32 channels, hence the groups
    // board_1 to board_8.
    totalCH_ = layout.boards * layout.icsPerBoard * layout.channelsPerIc;
}

// The checker may be absent at construction. That shows only when a gain or direction has to be
// checked, so a manager without one can still load and read tables.
BeamChecks& BeamPatternTableManager::checks() const {
    if (!checks_) raise(Kind::TypeError, "'NoneType' object is not callable");
    return *checks_;
}

// The ranges are stored as plain data because item() cannot look inside a host handle. The loaded
// table and its path are not touched: they still belong to the frequency of the last load().
void BeamPatternTableManager::updateFreq(Value freq, Value dr, Value comDr, Value eleDr) {
    freq_ = std::move(freq);
    dr_ = plain(dr);
    comDr_ = plain(comDr);
    eleDr_ = plain(eleDr);
    // Cached default beams contain gains taken from the old ranges and have to go. The lock covers
    // the cache alone; the fields above are set outside it, so this call belongs where no reader
    // is running.
    std::lock_guard<std::mutex> lock(defaultsMutex_);
    defaultChannelBeams_.clear();
}

// The name is used by the next default table or callback load. path_ and table_ keep belonging to
// the kit of the last load() until that runs again.
void BeamPatternTableManager::updateAAKit(Value kitName) {
    aakit_ = std::move(kitName);
}

// The answer is a count, which is also the highest usable id, because ids run from 1 to numBeam_.
RetType BeamPatternTableManager::getBeamIdStorage() const {
    return RetType::ok(Value(numBeam_));
}

// A mode is needed in three forms: the name is the key into the table and into dr_, the number is
// the index into comDr_ and eleDr_, and the enum member is what the checks receive.
BeamPatternTableManager::Mode BeamPatternTableManager::toMode(const Value& v) {
    if (v.isInt() || v.isBool()) {
        const EnumInfo* info = enumInfoOf(RFMode{});
        int64_t x = v.asInt();
        auto n = info->memberName(x);
        if (!n) raise(Kind::ValueError, num(x) + " is not a valid RFMode");
        return {std::string(*n), x, Value(EnumMember{info, x})};
    }
    if (v.isEnum()) {
        const EnumMember& e = v.asEnum();
        return {std::string(e.type->memberName(e.value).value_or("?")), e.value, v};
    }
    raise(Kind::AttributeError, "'" + py::typeName(v) + "' object has no attribute 'name'");
}

// Meant for names already known to be TX or RX: callers pass kModeNames or a key that isModeName()
// accepted. Another name raises nothing here and gets the number 0.
BeamPatternTableManager::Mode BeamPatternTableManager::modeByName(const std::string& name) {
    const EnumInfo* info = enumInfoOf(RFMode{});
    int64_t x = info->valueOf(name).value_or(0);
    return {name, x, Value(EnumMember{info, x})};
}

// ---- Default beams and the default file -----------------------------------------------

void BeamPatternTableManager::generateDefaultBeam(Dict& beam, bool steering,
                                                  const Mode& mode) const {
    // The dictionary passed in should be empty, since entries of the other beam kind would not be
    // removed. A steering beam gets beam_config and a channel beam gets channel_config, never
    // both; setBeamInto() tells the kinds apart by those keys.
    beam.set("beam_description", "");
    beam.set("beam_type", Value(steering ? kBeamValue : kChannelValue));
    if (steering) {
        Dict cfg;
        // The steering gain is the second item of the range found under the mode's name. The
        // channel branch uses the mode's number as its index instead, so the two data sets are not
        // interchangeable.
        cfg.set("db", item(item(dr_, mode.name), 1));
        cfg.set("theta", 0);
        cfg.set("phi", 0);
        beam.set("beam_config", Value(std::move(cfg)));
        return;
    }
    const int64_t n = layout_.channelsPerIc;
    Dict cfg;
    Dict board;
    for (int64_t ch = 1; ch <= totalCH_; ++ch) {
        // Channels are counted from 1 across the device and split into groups. With n = 4, channel
        // 5 gives 4 / 4 + 1 = 2 and 4 % 4 + 1 = 1, so it lands in board_2 as channel_1.
        const int64_t b = (ch - 1) / n + 1;
        if ((ch - 1) % n == 0) {
            board = Dict();
            board.set("common_db", item(item(item(comDr_, mode.value), b - 1), 1));
        }
        Dict c;
        c.set("sw", 0);
        c.set("db", item(item(eleDr_, mode.value), b - 1));
        c.set("deg", 0);
        board.set("channel_" + num((ch - 1) % n + 1), Value(std::move(c)));
        // A group is stored when its last channel is done, for n = 4 at channels 4, 8 and so on.
        // The total is a multiple of n, so no group is left over after the loop.
        if (ch % n == 0) cfg.set("board_" + num(b), Value(board));
    }
    beam.set("channel_config", Value(std::move(cfg)));
}

RetType BeamPatternTableManager::generateDefaultBeamTableFile() {
    // Raised ahead of the try block, so a direct call in web mode throws and does not return a
    // failed result.
    if (webMode_) raise(Kind::AttributeError, "web mode keeps no beam table file path");
    logger_.info("Generate Beam Table: %s", {Value(path_.string())});
    try {
        Dict t;
        t.set("VERSION", currentVersion());
        t.set("SN", sn_);
        t.set("DEV_TYPE", devtype_);
        t.set("FREQ", freq_);
        t.set("AAKIT_NAME", aakit_);
        // Both maps start empty. Default beams are not written out, because readBeam() makes one
        // on demand for an id without a record.
        for (const char* m : kModeNames) t.set(m, Value(Dict()));
        table_ = Value(std::move(t));
        // A failed write is reported; the new table stays in memory.
        RetType s = saveToFile(table_);
        if (!s.isOk()) return s;
        return RetType::ok(table_);
    } catch (const std::exception&) {
        logger_.exception("BeamTable generating exception", {}, currentErrorText());
        return failure(RetCode::ERROR_BF_BEAM, "BeamTable generating exception");
    }
}

// ---- Saving -------------------------------------------------------------------------------

BeamOutcome BeamPatternTableManager::saveToBeamTableFile(BeamTableCallback* callback,
                                                         const std::optional<Value>& newTable) {
    // With a callback nothing is written here and the host's own answer goes back to the caller.
    // The host gets "new_table" only when a table was passed, while the file branch falls back on
    // table_.
    if (callback) {
        Dict kw;
        kw.set("func_name", "_saveToBeamTableFile");
        if (newTable) kw.set("new_table", *newTable);
        return BeamOutcome(callback->call(kw));
    }
    return saveToFile(newTable ? *newTable : table_);
}

RetType BeamPatternTableManager::saveToFile(const Value& content) {
    std::string text;
    try {
        // The whole text is produced before the file is touched, so content that cannot be
        // expressed as JSON leaves the existing file as it was.
        text = dumpTable(plain(content));
    } catch (const std::exception&) {
        logger_.exception("BeamFile saving exception", {}, currentErrorText());
        return failure(RetCode::ERROR_BF_BEAM_FILE, "BeamFile saving exception");
    }
    return saveText(text);
}

namespace {
// True when the path is a plain file holding exactly `text`; anything unreadable is no.
bool fileHolds(const std::filesystem::path& path, const std::string& text) {
    // Comparing sizes first spares reading a file that cannot match. symlink_status() does not
    // follow links, so a symbolic link counts as not holding the text. A wrong "no" costs only one
    // extra write, whereas a wrong "yes" would lose the new content.
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular ||
        std::filesystem::file_size(path, ec) != text.size() || ec)
        return false;
    try {
        return readTextFile(path) == text;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

// The conditions that forbid a write are raised inside the try block on purpose of one outcome:
// each is logged and returned as the same failed result, so callers need no handler of their own.
RetType BeamPatternTableManager::saveText(const std::string& text) {
    try {
        logger_.debug("Saving beam file to %s", {Value(path_.string())});
        // The web back end keeps the table: no file is ever written in web mode.
        if (webMode_) raise(Kind::OSError, "no beam table file in web mode");
        if (path_.empty()) raise(Kind::OSError, "no beam table file loaded yet");
        // The path holds the serial number and kit name: never write outside the directory.
        if (path_.parent_path() != defaultDir_)
            raise(Kind::ValueError,
                  "beam table path leaves its directory: " + py::strRepr(path_.string()));
        // The same bytes are not written (and flushed to disk) again: a sync saves the
        // table it has just loaded.
        if (!fileHolds(path_, text)) writeFileAtomic(path_, text);
        return RetType::ok();
    } catch (const std::exception&) {
        logger_.exception("BeamFile saving exception", {}, currentErrorText());
        return failure(RetCode::ERROR_BF_BEAM_FILE, "BeamFile saving exception");
    }
}

// ---- Loading ------------------------------------------------------------------------------

BeamOutcome BeamPatternTableManager::load(const Value& freq, const Value& aakit,
                                          BeamTableCallback* callback) {
    // The argument types are examined before anything changes, so a wrong type throws while the
    // previous table, frequency and path are still in place.
    if (!freq.isNumber()) raise(Kind::TypeError, "must be real number, not " + py::typeName(freq));
    if (!aakit.isStr())
        raise(Kind::TypeError,
              "can only concatenate str (not \"" + py::typeName(aakit) + "\") to str");
    logger_.info("Loading Beam Table by: %1.1fGHz, AAKIT_NAME: '%s'", {freq, aakit});
    // From here the previous table is gone. Until a new one is accepted, readers answer that the
    // table is not ready, so they cannot serve beams of another frequency or kit.
    table_ = Value();
    freq_ = freq;
    aakit_ = aakit;
    // Set before the callback branch, so a later save without a callback goes to the file of this
    // frequency and kit.
    if (!webMode_) path_ = defaultDir_ / beamTableFileName(sn_, freq_, aakit_.asStr());

    if (callback) {
        // The host's answer is returned without being stored, and table_ stays none.
        // getBatchBeamPattern() checks and keeps the returned data itself.
        Dict kw;
        kw.set("func_name", "_load");
        kw.set("freq", freq);
        kw.set("aakit", aakit);
        kw.set("devtype", devtype_);
        kw.set("num_beam", numBeam_);
        kw.set("rf_layout", Value::tuple({Value(layout_.boards), Value(layout_.icsPerBoard),
                                          Value(layout_.channelsPerIc)}));
        kw.set("check_funcs", Value());
        return BeamOutcome(callback->call(kw));
    }

    try {
        // Raised inside the try block, so web mode without a callback ends as a failed result,
        // unlike the argument errors above, which throw.
        if (webMode_) raise(Kind::AttributeError, "web mode keeps no beam table file path");
        // Both become part of the file name.
        for (const std::string& part : {sn_, aakit_.asStr()})
            if (!isSafeFileToken(part))
                raise(Kind::ValueError, "not usable in a file name: " + py::strRepr(part));
        std::error_code ec;
        const bool exists = std::filesystem::exists(path_, ec);
        // An error other than absence must not be taken for a missing file, which would be
        // replaced by an empty table.
        if (ec) throw std::filesystem::filesystem_error("cannot examine", path_, ec);
        if (!exists) {
            if (!std::filesystem::is_directory(defaultDir_))
                std::filesystem::create_directories(defaultDir_);
            return generateDefaultBeamTableFile();
        }
        const std::string text = readTextFile(path_);
        Value table = py::jsonLoads(text);
        if (!table.isDict())
            raise(Kind::TypeError,
                  "beam table is a JSON " + py::typeName(table) + ", not an object");
        Dict& t = table.asDict();
        Value version;
        // An upper-case VERSION marks the id-keyed layout and a lower-case one the older list
        // layout; a VERSION of null counts as absent. A file with neither leaves the version none,
        // which convertOldTable() refuses, so the load fails.
        const Value* v = t.find(Value("VERSION"));
        const bool current = v && !v->isNone();
        if (current) {
            version = *v;
        } else if (const Value* old = t.find(Value("version"))) {
            version = *old;
        }
        logger_.info("Beam Table version: %s", {version});
        if (!current) {
            // The conversion edits the dictionary inside `table` directly, so the check below sees
            // the converted form. A returned result describes a content problem and is passed on
            // unchanged.
            if (auto failed = convertOldTable(t, version)) {
                table_ = Value();
                return *failed;
            }
        }
        // The sync sends what the table holds to the device: a table that setBeamPattern
        // would not have stored is refused as a whole.
        try {
            checkStoredTable(table);
        } catch (const Error& e) {
            std::string msg = "Invalid beam table file: " + e.message();
            logger_.error(msg);
            // table_ is still none at this point, because it is assigned only after the check has
            // passed. The message carries the place and the reason, which the general handler
            // further down would hide.
            return failure(RetCode::ERROR_BF_BEAM_FILE, msg);
        }
        logger_.info("Loaded Beam Table from: %s", {Value(path_.string())});
        if (!(version.isStr() && version.asStr() == currentVersion()))
            logger_.info("Upgrade Beam Table version to %s", {Value(kBeamTableVersion)});
        table_ = table;
        // Rewrite only when the writer's layout differs from what the file holds.
        const std::string out = dumpTable(table_);
        // A converted table, or a file with other spacing, gets rewritten, while a file already in
        // this layout is left alone. If the write fails, the caller gets the failure but the
        // accepted table stays in memory.
        if (out != text) {
            RetType s = saveText(out);
            if (!s.isOk()) return s;
        }
        return RetType::ok(table_);
    } catch (const std::exception&) {
        logger_.exception("BeamTable loading exception", {}, currentErrorText());
        table_ = Value();
        return failure(RetCode::ERROR_BF_BEAM, "BeamTable loading exception");
    }
}

std::optional<RetType> BeamPatternTableManager::convertOldTable(Dict& t, const Value& version) {
    // Returns nothing on success and a failed result for channel lists that do not fit the device;
    // malformed structures raise and are caught by load(). Very old files pass two stages: flat
    // fields first move into beam_config, then the lists become maps keyed by id.
    if (!version.isStr())
        raise(Kind::TypeError,
              "'<' not supported between instances of '" + py::typeName(version) + "' and 'str'");
    // Code-point order, as UTF-8 bytes compare.
    if (version.asStr() < "v1.1.0") {
        for (const char* m : kModeNames) {
            Value* list = t.find(Value(std::string(m) + "_beam_list"));
            if (!list) keyError(Value(std::string(m) + "_beam_list"));
            if (!list->isList()) raise(Kind::TypeError, std::string(m) + "_beam_list is no list");
            for (Value& rec : list->asList()) {
                if (!rec.isDict()) raise(Kind::TypeError, "old beam record is no object");
                Dict& r = rec.asDict();
                const Value* ownType = r.find(Value("beam_type"));
                // Records without a kind of their own stay as steering beams, kit or not.
                if (!aakit_.asStr().empty() || !ownType || ownType->isNone()) {
                    // With a kit name set, each record becomes a steering beam even if it names
                    // another kind; without one, a record that names its kind keeps it. The three
                    // values are copied before the flat fields are erased below.
                    Dict cfg;
                    for (const char* k : {"db", "theta", "phi"}) cfg.set(k, item(rec, k));
                    r.set("beam_type", Value(kBeamValue));
                    r.set("beam_config", Value(std::move(cfg)));
                }
                // The flat fields go for both kinds of record. A record that lacks one of them
                // raises, which ends the load without a table.
                for (const char* k : {"db", "theta", "phi", "channel_switch"})
                    if (!r.erase(Value(k))) keyError(Value(k));
            }
        }
    }

    // Removing the old key and writing VERSION makes the next load take the file as current and
    // skip this conversion.
    t.erase(Value("version"));
    t.set("VERSION", currentVersion());
    t.set("DEV_TYPE", devtype_);
    t.set("FREQ", freq_);
    t.set("AAKIT_NAME", aakit_);
    for (const char* name : kModeNames) {
        const Mode mode = modeByName(name);
        const Value listKey(std::string(name) + "_beam_list");
        const Value* found = t.find(listKey);
        if (!found) keyError(listKey);
        // A copy is needed because the erase that follows removes the entry that `found` points
        // to.
        const Value list = *found;
        t.erase(listKey);
        if (!list.isList()) raise(Kind::TypeError, listKey.asStr() + " is no list");
        Dict beams;
        // These two defaults are only logged, yet building them raises when the gain data lack
        // this mode, and that ends the load.
        Dict defBeam, defChannel;
        generateDefaultBeam(defBeam, true, mode);
        generateDefaultBeam(defChannel, false, mode);
        logger_.debug("[%s] Default beam config: %s", {Value(name), Value(defBeam)});
        logger_.debug("[%s] Default channel config: %s", {Value(name), Value(defChannel)});
        for (const Value& rec : list.asList()) {
            // Old ids may be numbers, so 5 becomes "5", the form readBeam() looks up. An id
            // outside the range is not caught here but by checkStoredTable() after the conversion.
            const std::string idText = py::str(item(rec, "beamId"));
            const Value* bt = rec.asDict().find(Value("beam_type"));
            // Such a record is dropped, and its id then reads as the default channel beam. This
            // concerns only files from v1.1.0 on, as the first stage gives each older record a
            // kind.
            if (!bt || bt->isNone()) continue;
            Dict beam;
            beam.set("beam_description", "");
            beam.set("beam_type", *bt);
            // Other kinds are treated as channel beams. The number itself is copied unchecked and
            // judged later by checkStoredTable().
            if (*bt == Value(kBeamValue)) {
                beam.set("beam_config", item(rec, "beam_config"));
            } else if (auto failed = convertChannels(rec.asDict(), beam, mode, idText)) {
                return failed;
            }
            logger_.debug("Transfer config: [%s][%s] %s", {Value(name), Value(idText), rec});
            beams.set(Value(idText), Value(std::move(beam)));
        }
        t.set(name, Value(std::move(beams)));
    }
    return std::nullopt;
}

std::optional<RetType> BeamPatternTableManager::convertChannels(const Dict& old, Dict& beam,
                                                                const Mode& mode,
                                                                const std::string&) {
    // The lookup helper works on a Value, so the record is wrapped here. `arr` and `entries` refer
    // into this local, which therefore has to live until the end of the method.
    const Value oldRec(old);
    const Value& arr = item(oldRec, "channel_config");
    if (!arr.isList() && !arr.isTuple()) raise(Kind::TypeError, "old channel_config is no list");
    const auto& entries = arr.items();
    const int64_t n = layout_.channelsPerIc;
    // The old layout is one flat list for the whole device. An exact count, together with the
    // search for each channel number below, rules out duplicates and strays: for 3 channels the
    // numbers 1, 1, 3 pass the count but fail when 2 is sought.
    if (static_cast<int64_t>(entries.size()) != totalCH_) {
        std::string msg = mode.name +
                          " BeamID:" + py::percentFormat("%d", {item(oldRec, "beamId")}) +
                          ": count of channel_config(" + num(static_cast<int64_t>(entries.size())) +
                          ") not match with channel count(" + num(totalCH_) + ")";
        logger_.error(msg);
        return failure(RetCode::ERROR_BF_BEAM_FILE, msg);
    }
    Dict cfg;
    Dict board;
    for (int64_t ch = 1; ch <= totalCH_; ++ch) {
        const Value* found = nullptr;
        // Entries may come in any order, so each channel is found by its number and not by its
        // position.
        for (const Value& e : entries) {
            if (item(e, "channel") == Value(ch)) {
                found = &e;
                break;
            }
        }
        if (!found) {
            std::string msg = "Can not find channel seq: " + num(ch);
            logger_.error(msg);
            return failure(RetCode::ERROR_BF_BEAM_FILE, msg);
        }
        const int64_t b = (ch - 1) / n + 1;
        if ((ch - 1) % n == 0) {
            board = Dict();
            // The old layout has no gain per group, so it is stored as none, which
            // checkChannelShape() accepts.
            board.set("common_db", Value());
        }
        // An old channel gain is capped at the upper common gain plus the element gain of its
        // group. With 20 and 5 the cap is 25: an old value of 30 becomes 25, and 22 stays 22.
        const Value maxGain = add(item(item(item(comDr_, mode.value), b - 1), 1),
                                  item(item(eleDr_, mode.value), b - 1));
        const Value& oldDb = item(*found, "db");
        Dict c;
        c.set("sw", item(*found, "sw"));
        c.set("db", less(maxGain, oldDb) ? maxGain : oldDb);
        c.set("deg", item(*found, "deg"));
        board.set("channel_" + num((ch - 1) % n + 1), Value(std::move(c)));
        if (ch % n == 0) cfg.set("board_" + num(b), Value(board));
    }
    beam.set("channel_config", Value(std::move(cfg)));
    return std::nullopt;
}

// ---- Reading ------------------------------------------------------------------------------

RetType BeamPatternTableManager::readBeam(const Value& table, const Mode& mode,
                                          const Value& beamId) const {
    const Value& beams = item(table, mode.name);
    const int64_t id = beamIdOf(beamId);
    // Valid ids run from 1 to numBeam_ inclusive. A number outside gives a failed result, while a
    // mode missing from the table or an id of the wrong type throws.
    if (id < 1 || id > numBeam_) {
        std::string msg = "Invaid beam id: " + num(id);
        logger_.error(msg);
        return failure(RetCode::ERROR_BF_BEAM, msg);
    }
    if (!beams.isDict()) raise(Kind::TypeError, "beam map of " + mode.name + " is no map");
    if (const Value* b = beams.asDict().find(Value(num(id)))) return RetType::ok(*b);
    std::lock_guard<std::mutex> lock(defaultsMutex_);  // reads may come from several threads
    auto cached = defaultChannelBeams_.find(mode.name);
    if (cached == defaultChannelBeams_.end()) {
        // The fallback is a channel beam, the same for each id of a mode, so one copy per mode is
        // enough. It is built only when first needed and dropped when the gain data change.
        Dict d;
        generateDefaultBeam(d, false, mode);
        cached = defaultChannelBeams_.emplace(mode.name, Value(std::move(d))).first;
    }
    // Callers may change what they receive, as setBeamInto() does. A shared container copies
    // itself before it is changed, so the cached default stays as built.
    return RetType::ok(cached->second);
}

RetType BeamPatternTableManager::getBeamPattern(const Value& mode, const Value& beamId) {
    // Readiness is tested before the mode is interpreted, so without a table even an unusable mode
    // gets this failed result and no exception.
    if (table_.isNone()) {
        logger_.error("BeamTable is not ready");
        return failure(RetCode::ERROR_BF_BEAM, "BeamTable is not ready");
    }
    return readBeam(table_, toMode(mode), beamId);
}

BeamOutcome BeamPatternTableManager::getBatchBeamPattern(const Value& modeFilter,
                                                         BeamTableCallback* callback) {
    const int64_t filter = flagBits(modeFilter, *enumInfoOf(BTModeFilter{}));
    logger_.info("getBatchBeamPattern with filter: %s",
                 {Value(enumInfoOf(BTModeFilter{})->str(filter))});
    if (callback) {
        logger_.info("calling _load()");
        // Each call with a callback fetches the table again, for the frequency and kit set last.
        // updateFreq() or an earlier load() must have set a numeric frequency, because load()
        // throws for anything else.
        BeamOutcome r = load(freq_, aakit_, callback);
        const RetType& rec = r.record();
        // The whole outcome is returned, not just the record, so the caller receives the host's
        // own object.
        if (!rec.isOk()) return r;
        // The back end's table reaches the device as a file's would.
        Value table = plain(rec.data);
        // load() has already cleared table_, so a refused table leaves the manager not ready and
        // does not bring back the previous beams.
        try {
            checkStoredTable(table);
        } catch (const Error& e) {
            std::string msg = "Invalid beam table: " + e.message();
            logger_.error(msg);
            return failure(RetCode::ERROR_BF_BEAM_FILE, msg);
        }
        table_ = std::move(table);
    } else if (table_.isNone()) {
        logger_.error("BeamTable is not ready");
        return failure(RetCode::ERROR_BF_BEAM, "BeamTable is not ready");
    }
    // Only stored records are returned. Unlike readBeam(), this adds no defaults for ids without
    // one, and a filter without bits gives an empty dictionary.
    Dict out;
    if (filter & static_cast<int64_t>(BTModeFilter::TX)) out.set("TX", item(table_, "TX"));
    if (filter & static_cast<int64_t>(BTModeFilter::RX)) out.set("RX", item(table_, "RX"));
    return RetType::ok(Value(std::move(out)));
}

// ---- Setting ------------------------------------------------------------------------------

void BeamPatternTableManager::checkChannelShape(const Value& cc) const {
    if (!cc.isDict()) raise(Kind::TypeError, "channel_config is no map");
    // The count of entries plus a lookup of each expected name proves that nothing is missing and
    // nothing extra is present. With 8 channels in groups of 4 there must be exactly board_1 and
    // board_2.
    const int64_t n = layout_.channelsPerIc;
    const int64_t groups = totalCH_ / n;
    if (static_cast<int64_t>(cc.asDict().size()) != groups)
        raise(Kind::ValueError, "channel_config must hold board_1 to board_" + num(groups));
    for (int64_t b = 1; b <= groups; ++b) {
        const std::string bk = "board_" + num(b);
        const Value& board = item(cc, bk);
        if (!board.isDict()) raise(Kind::TypeError, bk + " is no map");
        // One entry more than the channels, for common_db: groups of 4 channels hold 5 entries.
        if (static_cast<int64_t>(board.asDict().size()) != n + 1)
            raise(Kind::ValueError, bk + " must hold common_db and channel_1 to channel_" + num(n));
        const Value& com = item(board, "common_db");
        // None is allowed because converted old tables carry no common gain.
        if (!com.isNone()) requireFiniteReal(com, bk + " common_db");
        for (int64_t k = 1; k <= n; ++k) {
            const std::string ck = "channel_" + num(k);
            const Value& ch = item(board, ck);
            if (!ch.isDict() || ch.asDict().size() != 3)
                raise(Kind::ValueError, bk + " " + ck + " must hold exactly sw, db and deg");
            const Value& sw = item(ch, "sw");
            // Only the integers 0 and 1 pass; a float such as 1.0 is refused even though it has
            // the same value.
            if (!sw.isInt() || (sw.asInt() != 0 && sw.asInt() != 1))
                raise(Kind::ValueError, bk + " " + ck + " sw must be 0 or 1, not " + py::repr(sw));
            requireFiniteReal(item(ch, "db"), bk + " " + ck + " db");
            const Value& deg = item(ch, "deg");
            requireFiniteReal(deg, bk + " " + ck + " deg");
        }
    }
}

void BeamPatternTableManager::checkStoredTable(const Value& table) const {
    // Applied to tables that arrive whole: from a file, from the callback or from a restored
    // state. It raises at the first problem and tests structure, ids and finite numbers; gain
    // limits are a matter for the BeamChecks object and are not tested here.
    if (!table.isDict()) raise(Kind::TypeError, "beam table is no map");
    for (const char* m : kModeNames) {
        const Value* beams = table.asDict().find(Value(m));
        if (!beams) raise(Kind::ValueError, std::string("no ") + m + " beam map");
        if (!beams->isDict()) raise(Kind::TypeError, std::string(m) + " beam map is no map");
        for (const auto& [key, rec] : beams->asDict()) {
            const std::string where = std::string(m) + " beam " + py::repr(key) + ": ";
            // Readers look beams up by the plain decimal text of their id.
            std::optional<int64_t> id = key.isStr() ? py::parseInt(key.asStr()) : std::nullopt;
            // Comparing the number's text with the key catches spellings such as "05", which may
            // parse as 5 but would not be found under "5". The record would sit in the table while
            // readers returned the default.
            if (!id || *id < 1 || *id > numBeam_ || num(*id) != key.asStr())
                raise(Kind::ValueError, where + "the id must be the text of 1 to " + num(numBeam_));
            if (!rec.isDict()) raise(Kind::TypeError, where + "the record is no map");
            const Value* desc = rec.asDict().find(Value("beam_description"));
            if (!desc || !desc->isStr())
                raise(Kind::TypeError, where + "beam_description must be a text");
            const Value* bt = rec.asDict().find(Value("beam_type"));
            if (!bt || !bt->isInt() || !enumInfoOf(BeamType{})->memberName(bt->asInt()))
                raise(Kind::ValueError, where + "beam_type must be a BeamType value");
            try {
                if (bt->asInt() == kBeamValue) {
                    const Value& cfg = item(rec, "beam_config");
                    if (!cfg.isDict()) raise(Kind::TypeError, "beam_config is no map");
                    for (const char* k : {"db", "theta", "phi"}) requireFiniteReal(item(cfg, k), k);
                } else {
                    checkChannelShape(item(rec, "channel_config"));
                }
            } catch (const Error& e) {
                // The error keeps its kind and gains the place. A bare key message turns into a
                // sentence, such as: TX beam '5': missing 'theta'.
                raise(e.kind(),
                      where + (e.kind() == Kind::KeyError ? "missing " : "") + e.message());
            }
        }
    }
}

// The record's structure has to be checked beforehand, as checkChannelShape() does, because a
// missing board or channel raises here and gives no failed result.
RetType BeamPatternTableManager::validateChannelConfig(const Value& record, const Mode& mode) {
    const Value& cc = item(record, "channel_config");
    const int64_t n = layout_.channelsPerIc;
    // Asked once so that the gain lists are not wrapped for messages that would be dropped.
    const bool debug = logger_.enabled(LogLevel::Debug);
    for (int64_t i = 0; i < layout_.boards; ++i) {
        const int64_t b = i + 1;
        const Value& board = item(cc, "board_" + num(b));
        const Value& com = item(board, "common_db");
        List gains;
        for (int64_t k = 1; k <= n; ++k)
            gains.push_back(item(item(board, "channel_" + num(k)), "db"));
        if (debug)
            logger_.debug("Checking board_%d gain list: %s with common gain: %s",
                          {Value(b), Value(gains), com});
        // The check receives the board index from 0, while the keys and messages count from 1:
        // index 0 is board_1.
        RetType r = checks().checkIcChannelGain(mode.member, i, gains, com);
        if (!r.isOk()) {
            std::string msg = "Checking board_" + num(b) + " gain list failed";
            logger_.error(msg);
            return failure(RetCode::ERROR_BF_BEAM, msg);
        }
        if (debug) logger_.debug("Checked  board_%d gain list: %s", {Value(b), Value(gains)});
    }
    return RetType::ok();
}

RetType BeamPatternTableManager::setBeamInto(Value& table, const Value& modeArg,
                                             const Value& beamId, const Value& beamType,
                                             const Value& config, const Value& description) {
    // All changes are made to `work`, a copy of one beam, and the table is altered only in the
    // last step. An early return or an exception before that leaves the table as it was.
    const Mode mode = toMode(modeArg);
    if (table.isNone()) {
        logger_.error("BeamTable is not ready");
        return failure(RetCode::ERROR_BF_BEAM, "BeamTable is not ready");
    }
    RetType got = readBeam(table, mode, beamId);
    if (!got.isOk()) return got;
    const int64_t id = beamId.asInt();
    // For an id without a record this is the default channel beam, so the code below always has a
    // complete record to start from.
    Value work = got.data;
    const BeamKind kind = toBeamKind(beamType);
    if (!work.isDict()) raise(Kind::TypeError, "stored beam " + num(id) + " is no map");
    if (!description.isNone()) work.asDict().set("beam_description", description);
    work.asDict().set("beam_type", kind.value);
    bool reset = false;
    if (kind.steering) {
        if (work.asDict().contains(Value("channel_config"))) {
            // Turning a channel beam into a steering beam starts from a fresh default, since a
            // record must not carry both configurations. This also covers ids without a record.
            // The old description is lost unless the caller gives a new one.
            Dict d;
            generateDefaultBeam(d, true, mode);
            if (!description.isNone()) d.set("beam_description", description);
            work = Value(std::move(d));
        }
        // Without a configuration the values already in the record are checked again. A given one
        // has to contain all of db, theta and phi, because a missing key raises.
        const Value src = config.isNone() ? item(work, "beam_config") : config;
        const Value gain = item(src, "db"), theta = item(src, "theta"), phi = item(src, "phi");
        requireFiniteReal(gain, "db");
        requireFiniteReal(theta, "theta");
        requireFiniteReal(phi, "phi");
        RetType c = checks().checkBeam(mode.member, gain, theta, phi, Value());
        if (!c.isOk()) return c;
        // The check returns its own triple, and that is what gets stored, not the caller's input,
        // so its form has to be verified first.
        if ((!c.data.isList() && !c.data.isTuple()) || c.data.items().size() != 3)
            raise(Kind::ValueError, "beam check data is no (gain, theta, phi) triple");
        const auto triple = c.data.items();
        Value& bc = entry(work, "beam_config");
        if (!bc.isDict()) raise(Kind::TypeError, "beam_config is no map");
        bc.asDict().set("db", triple[0]);
        bc.asDict().set("theta", triple[1]);
        bc.asDict().set("phi", triple[2]);
    } else if (work.asDict().contains(Value("beam_config")) && config.isNone()) {
        logger_.debug("Skip check beam:%d due to original type is beam_config", {Value(id)});
        // A steering beam changed to the channel kind without a configuration loses its record,
        // and from then on its id reads as the default channel beam. The default is a channel
        // beam, so finding beam_config proves that a record exists to be erased.
        reset = true;
    } else {
        if (config.isNone()) {
            logger_.debug("Skip assign channel config, just checking original gains");
        } else {
            Value& cc = entry(work, "channel_config");
            // The given configuration is merged: boards it does not name keep their values, and a
            // board the record lacks is an error. A named channel is replaced as a whole, so one
            // given with only "db" loses sw and deg and fails the shape check below.
            for (const auto& [bk, bm] : config.asDict()) {
                if (!cc.isDict()) raise(Kind::TypeError, "channel_config is no map");
                Value* board = cc.asDict().find(bk);
                if (!board) keyError(bk);
                if (!bm.isDict() || !board->isDict())
                    raise(Kind::TypeError, "board entry " + py::repr(bk) + " is no map");
                for (const auto& [k, v] : bm.asDict()) board->asDict().set(k, v);
            }
        }
        try {
            // Every value reaches the device at the next sync: check all of them first.
            checkChannelShape(item(work, "channel_config"));
            RetType v = validateChannelConfig(work, mode);
            if (!v.isOk()) {
                std::string msg =
                    "BeamID_" + num(id) + ": Checking channel config failed: " + v.msgText();
                logger_.error(msg);
                return failure(RetCode::ERROR_BF_BEAM, msg);
            }
        } catch (const std::exception&) {
            logger_.exception("Invalid channel config", {}, currentErrorText());
            return failure(RetCode::ERROR_BF_BEAM, "Invalid channel config");
        }
    }
    logger_.info("Set/update beam:%d pattern -> %s", {Value(id), reset ? Value() : work});
    Value& beams = entry(table, mode.name);
    if (!beams.isDict()) raise(Kind::TypeError, "beam map of " + mode.name + " is no map");
    const Value key(num(id));
    if (reset) {
        if (!beams.asDict().erase(key)) keyError(key);
    } else {
        beams.asDict().set(key, work);
    }
    return RetType::ok();
}

RetType BeamPatternTableManager::setBeamProtected(Value& table, const Value& mode,
                                                  const Value& beamId, const Value& beamType,
                                                  const Value& config, const Value& description) {
    // The beam is set in a copy that replaces the caller's table only on success, and exceptions
    // become failed results. The batch code can therefore call this repeatedly on its own working
    // copy.
    Value work = table;
    try {
        RetType r = setBeamInto(work, mode, beamId, beamType, config, description);
        if (r.isOk()) table = std::move(work);
        return r;
    } catch (const std::exception&) {
        logger_.exception("SetBeamPattern exception", {}, currentErrorText());
        return failure(RetCode::ERROR_BF_BEAM, "SetBeamPattern exception");
    }
}

RetType BeamPatternTableManager::setBeamPattern(const Value& mode, const Value& beamId,
                                                const Value& beamType, const Value& config,
                                                const Value& description, bool save) {
    // Wrong types for these two arguments throw at once, whereas problems found while the beam is
    // being set come back as failed results.
    if (!config.isNone() && !config.isDict())
        raise(Kind::TypeError, "config must be dict or None, not " + py::typeName(config));
    if (!description.isNone() && !description.isStr())
        raise(Kind::TypeError, "description must be str or None, not " + py::typeName(description));
    // The table in memory changes here, before any write. If the save that follows fails, the
    // caller gets that failure but the new beam stays in memory.
    RetType r = setBeamProtected(table_, mode, beamId, beamType, plain(config), description);
    if (!r.isOk()) return r;
    // In web mode the back end keeps the table; a failed file write is reported.
    if (save && !webMode_) return saveToFile(table_);
    return RetType::ok();
}

// ---- Batch setting ------------------------------------------------------------------------

std::optional<RetType> BeamPatternTableManager::batchShape(const Dict& batch,
                                                           int64_t option) const {
    // The options give three levels of strictness. Replacing needs complete records because they
    // are stored as given. Updating is looser, since setBeamInto() merges and checks each beam
    // later. A plain validation needs complete configurations but no description. REPLACE_ALL
    // without SAVE has no effect here.
    const bool save = option & static_cast<int64_t>(BTSetOption::SAVE);
    const bool replace = save && (option & static_cast<int64_t>(BTSetOption::REPLACE_ALL));
    const bool upsert = save && !replace;
    std::string where = "batch";
    try {
        // Both mode maps are overwritten in a replacement, so a batch lacking one is refused and
        // cannot empty that half of the table.
        if (replace)
            for (const char* m : kModeNames)
                if (!batch.contains(Value(m))) keyError(Value(m));
        for (const auto& [modeKey, beams] : batch) {
            if (!isModeName(modeKey)) continue;
            where = modeKey.asStr();
            if (!beams.isDict()) raise(Kind::TypeError, "beam map is no map");
            for (const auto& [idKey, rec] : beams.asDict()) {
                where = modeKey.asStr() + " beam " + py::repr(idKey);
                // An update converts the key to an integer afterwards, so both 5 and "5" will do,
                // and the range is left to readBeam().
                if (upsert && !(idKey.isInt() || (idKey.isStr() && py::parseInt(idKey.asStr()))))
                    raise(Kind::ValueError, "beam id is no integer");
                if (replace) {
                    // Here the key is stored as it stands, so it must already be the exact text
                    // that readBeam() looks up; "05" and the integer 5 are refused.
                    std::optional<int64_t> id =
                        idKey.isStr() ? py::parseInt(idKey.asStr()) : std::nullopt;
                    if (!id || *id < 1 || *id > numBeam_ || num(*id) != idKey.asStr())
                        raise(Kind::ValueError,
                              "beam id must be the text of 1 to " + num(numBeam_));
                }
                if (!rec.isDict()) raise(Kind::TypeError, "beam record is no map");
                const Value& bt = item(rec, "beam_type");
                const bool steering = bt == Value(kBeamValue);
                if (save) {
                    const Value& desc = item(rec, "beam_description");
                    // In an update a description of none means that the stored one is kept.
                    if (!desc.isStr() && !(upsert && desc.isNone()))
                        raise(Kind::TypeError, "beam_description is no text");
                }
                if (replace &&
                    !(bt.isInt() && (bt.asInt() == kBeamValue || bt.asInt() == kChannelValue)))
                    raise(Kind::ValueError, "beam_type is no BeamType value");
                if (steering) {
                    const Value& cfg = item(rec, "beam_config");
                    if (!cfg.isDict()) raise(Kind::TypeError, "beam_config is no map");
                    if (!upsert)
                        for (const char* k : {"db", "theta", "phi"})
                            requireFiniteReal(item(cfg, k), k);
                } else {
                    const Value& cc = item(rec, "channel_config");
                    if (upsert) {
                        if (!cc.isDict()) raise(Kind::TypeError, "channel_config is no map");
                    } else {
                        checkChannelShape(cc);
                    }
                }
            }
        }
    } catch (const Error&) {
        // `where` holds the mode and beam being examined when the error occurred, which the error
        // text alone would not tell.
        logger_.exception("Invalid batch config", {}, where + ": " + currentErrorText());
        return failure(RetCode::ERROR_BF_BEAM, "Invalid batch config");
    }
    return std::nullopt;
}

// batchShape() has to run first: the lookups here expect complete records. It stops at the first
// failure, and only the verdict of checkBeam() counts, so the values it returns are not written
// into the batch.
RetType BeamPatternTableManager::validateBatch(const Dict& batch) {
    for (const auto& [modeKey, beams] : batch) {
        if (!isModeName(modeKey)) continue;
        const Mode mode = modeByName(modeKey.asStr());
        for (const auto& [idKey, rec] : beams.asDict()) {
            if (item(rec, "beam_type") == Value(kBeamValue)) {
                const Value& cfg = item(rec, "beam_config");
                RetType c = checks().checkBeam(mode.member, item(cfg, "db"), item(cfg, "theta"),
                                               item(cfg, "phi"), Value());
                if (!c.isOk()) return c;
            } else {
                RetType v = validateChannelConfig(rec, mode);
                if (!v.isOk()) return v;
            }
        }
    }
    return RetType::ok();
}

BeamOutcome BeamPatternTableManager::setBatchBeamPattern(const Value& batchArg, const Value& option,
                                                         BeamTableCallback* callback) {
    const Value batchValue = plain(batchArg);
    if (!batchValue.isDict())
        raise(Kind::TypeError, "batch_config must be dict, not " + py::typeName(batchArg));
    const int64_t opt = flagBits(option, *enumInfoOf(BTSetOption{}));
    logger_.info("setBatchBeamPattern with option: %s",
                 {Value(enumInfoOf(BTSetOption{})->str(opt))});
    const Dict& batch = batchValue.asDict();

    // SAVE takes precedence: this branch always returns, so VALIDATE and GET are not looked at. It
    // does its own checks, and a success carries the full table.
    if (opt & static_cast<int64_t>(BTSetOption::SAVE)) {
        if (table_.isNone()) {
            logger_.error("BeamTable is not ready");
            return failure(RetCode::ERROR_BF_BEAM, "BeamTable is not ready");
        }
        if (auto bad = batchShape(batch, opt)) return *bad;
        // Everything is checked against a working copy; the table changes only as a whole.
        Value work = table_;
        if (opt & static_cast<int64_t>(BTSetOption::REPLACE_ALL)) {
            // A replacement skips setBeamInto(), so the gains and directions are checked here
            // before the maps are swapped in whole.
            RetType v = validateBatch(batch);
            if (!v.isOk()) return v;
            if (!work.isDict()) raise(Kind::TypeError, "beam table is no map");
            for (const char* m : kModeNames) work.asDict().set(m, *batch.find(Value(m)));
        } else {
            for (const auto& [modeKey, beams] : batch) {
                if (!isModeName(modeKey)) continue;
                const Mode mode = modeByName(modeKey.asStr());
                for (const auto& [idKey, rec] : beams.asDict()) {
                    // batchShape() has already refused keys that do not parse, so the optional
                    // holds a value here.
                    const Value id = idKey.isInt() ? idKey : Value(*py::parseInt(idKey.asStr()));
                    const Value& bt = item(rec, "beam_type");
                    const Value& cfg =
                        item(rec, bt == Value(kBeamValue) ? "beam_config" : "channel_config");
                    // Beams are applied one after another to the working copy. If the third is
                    // refused, the first two vanish with the copy and table_ does not change.
                    RetType r = setBeamProtected(work, mode.member, id, bt, cfg,
                                                 item(rec, "beam_description"));
                    if (!r.isOk()) return r;
                }
            }
        }
        // The new table counts from here on, even if saving it fails. In that case the saver's
        // outcome is returned, including the host's own object if there is one.
        table_ = std::move(work);
        BeamOutcome s = saveToBeamTableFile(callback, table_);
        if (!s.record().isOk()) return s;
        return RetType::ok(table_);
    }

    RetType result;
    if (opt & static_cast<int64_t>(BTSetOption::VALIDATE)) {
        // Without SAVE the stored table is neither needed nor changed, so a batch can be validated
        // before any table is loaded.
        if (auto bad = batchShape(batch, opt)) return *bad;
        RetType v = validateBatch(batch);
        if (!v.isOk()) return v;
    }
    // GET hands back the argument exactly as the caller passed it, not the plain copy used for the
    // checks.
    if (opt & static_cast<int64_t>(BTSetOption::GET)) result.data = batchArg;
    return result;
}

// ---- State ------------------------------------------------------------------------------

Value BeamPatternTableManager::state() const {
    // The serial number, device type, beam count and layout are left out. The state therefore fits
    // only a manager constructed with matching values; restoreState() tests the beams against its
    // own count and layout.
    Dict s;
    s.set("table", table_);
    s.set("freq", freq_);
    s.set("aakit", aakit_);
    s.set("dr", dr_);
    s.set("com_dr", comDr_);
    s.set("ele_dr", eleDr_);
    s.set("path", path_.string());
    s.set("default_dir", defaultDir_.string());
    return Value(std::move(s));
}

void BeamPatternTableManager::restoreState(const Value& state) {
    if (!state.isDict()) raise(Kind::TypeError, "a beam table state must be a dict");
    const Dict& s = state.asDict();
    auto field = [&](const char* key) -> const Value& {
        const Value* v = s.find(Value(key));
        if (!v) raise(Kind::ValueError, std::string("beam table state lacks '") + key + "'");
        return *v;
    };
    // All fields are fetched and tested before the first member is assigned below, so a bad state
    // raises and leaves the manager as it was.
    const Value& table = field("table");
    if (!table.isNone() && !table.isDict()) raise(Kind::TypeError, "table must be a dict or None");
    // A restored table reaches the device as a loaded one does.
    if (!table.isNone()) {
        try {
            checkStoredTable(table);
        } catch (const Error& e) {
            raise(Kind::ValueError, "beam table state: " + e.message());
        }
    }
    const Value& freq = field("freq");
    if (!freq.isNone() && !freq.isNumber()) raise(Kind::TypeError, "freq must be a number or None");
    const Value& aakit = field("aakit");
    if (!aakit.isStr()) raise(Kind::TypeError, "aakit must be a str");
    for (const char* k : {"dr", "com_dr", "ele_dr"}) {
        const Value& r = field(k);
        if (!r.isDict() && !r.isList() && !r.isTuple())
            raise(Kind::TypeError, std::string(k) + " must be a dict or a list");
    }
    for (const char* k : {"path", "default_dir"})
        if (!field(k).isStr()) raise(Kind::TypeError, std::string(k) + " must be a str");
    // In web mode both texts must be empty. Otherwise the directory is required, while the path
    // may be empty, as before the first load, or must name an entry directly inside that
    // directory.
    const std::filesystem::path path = utils::fsPath(field("path").asStr());
    const std::filesystem::path dir = utils::fsPath(field("default_dir").asStr());
    // The file is written later without asking again: it must stay in the table directory.
    if (webMode_ ? !path.empty() || !dir.empty()
                 : dir.empty() || (!path.empty() && path.parent_path() != dir))
        raise(Kind::ValueError,
              "beam table file outside its directory: " + py::strRepr(path.string()));

    table_ = table;
    freq_ = freq;
    aakit_ = aakit;
    dr_ = field("dr");
    comDr_ = field("com_dr");
    eleDr_ = field("ele_dr");
    {
        // The gain data have just been replaced, so defaults built from the previous ones must not
        // be handed out again.
        std::lock_guard<std::mutex> lock(defaultsMutex_);
        defaultChannelBeams_.clear();
    }
    path_ = path;
    // From now on saveText() compares the path with this directory, which takes the place of the
    // one chosen at construction.
    defaultDir_ = dir;
}

}  // namespace qrn::tables

/*
 * Serves per-board calibration data (dynamic ranges, offsets, common-step entries, temperature
 * values) from one of three sources: a built-in table when supportPolar_ is set, database queries
 * in web mode, or a file found by serial number and frequency. The constructor picks the source,
 * and parse() later sets the frequency and either loads a new table or passes the frequency to the
 * database. The getters read table_ or the database and keep results in caches, which setTable()
 * and resetCaches() empty; a change of table or frequency has to go through them. Several methods
 * turn a TableDBError into a RetType, while boardRange(), searchComStepDR() and getTC() let it
 * through.
 */
#include "tables/calibration_manager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/text_check.h"
#include "core/utils.h"
#include "db/console.h"
#include "tables/aakit_file.h"
#include "tables/calibration_parser.h"
#include "tables/tile_cali_table.h"

namespace qrn::tables {

namespace {

using Kind = Error::Kind;

// Board keys count from 1. Loops that run from 0 pass i + 1, so index 0 reads "BOARD_1";
// getBoardsOffset() and comStepRanges() pass the board number they were given.
std::string boardKey(int64_t n) {
    return "BOARD_" + std::to_string(n);
}

// Walks the nested maps one key at a time and returns a reference into the table, which is good
// only as long as that table lives. At least one key is needed, because the result pointer starts
// out null. When a step lands on a leaf and more keys follow, the error names the key that could
// not be reached.
const CaliItem& path(const CaliMap& m, std::initializer_list<std::string_view> keys) {
    const CaliMap* cur = &m;
    const CaliItem* it = nullptr;
    for (auto k : keys) {
        if (!cur) throw Error(Kind::TypeError, "entry before " + py::strRepr(k) + " is not a map");
        it = &cur->at(k);
        cur = it->isMap() ? it->map.get() : nullptr;
    }
    return *it;
}

// A one-element list stands for its element.
Value unwrapOne(Value v) {
    // A two-element list such as a [lowest, highest] range passes through unchanged, and so does
    // an empty one.
    if ((v.isList() || v.isTuple()) && v.items().size() == 1) return v.items().front();
    return v;
}

// Follows Python's int(): floats are cut toward zero, so -2.7 gives -2, and text has to parse as a
// base-10 integer. Other kinds are a TypeError, which getTC() relies on to detect bad elements.
int64_t toInt(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Int:
        case Value::Kind::Bool:
            return v.asInt();
        case Value::Kind::Float: {
            double d = v.asFloat();
            // The bound lies just below 2^63 (about 9.22e18). Casting a larger value, an infinity
            // or a NaN to int64_t would be undefined behaviour, so these are refused first.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                throw Error(Kind::ValueError,
                            "cannot convert float " + py::floatRepr(d) + " to integer");
            return static_cast<int64_t>(std::trunc(d));
        }
        case Value::Kind::Str:
            if (auto n = py::parseInt(v.asStr())) return *n;
            throw Error(Kind::ValueError,
                        "invalid literal for int() with base 10: " + py::strRepr(v.asStr()));
        default:
            throw Error(Kind::TypeError, "int() argument must be a string or a real number, not '" +
                                             py::typeName(v) + "'");
    }
}

// Follows Python's float(): text is parsed, so a range bound stored as "2.5" in a table still
// compares as a number.
double toFloat(const Value& v) {
    if (v.isNumber()) return v.asFloat();
    if (v.isStr()) {
        if (auto d = py::parseFloat(v.asStr())) return *d;
        throw Error(Kind::ValueError,
                    "could not convert string to float: " + py::strRepr(v.asStr()));
    }
    throw Error(Kind::TypeError, "float() argument must be a string or a real number, not '" +
                                     py::typeName(v) + "'");
}

// The index is unsigned, so Python's counting from the end does not exist here. Callers that hold
// a signed index must reject negatives before the cast. The result refers into seq, which has to
// outlive it.
const Value& itemAt(const Value& seq, std::size_t i) {
    if (!seq.isList() && !seq.isTuple())
        throw Error(Kind::TypeError, "'" + py::typeName(seq) + "' object is not subscriptable");
    const auto& items = seq.items();
    if (i >= items.size()) throw Error(Kind::IndexError, "list index out of range");
    return items[i];
}

// Drops the keys and keeps the values in the map's iteration order, so the position in the list is
// all that still tells the offsets apart.
Value valuesOf(const Value& m) {
    if (!m.isDict())
        throw Error(Kind::TypeError, "expected a map of offsets, not " + py::typeName(m));
    List out;
    for (const auto& [k, v] : m.asDict()) out.push_back(v);
    return Value(std::move(out));
}

// Numeric text does not count, unlike in toFloat(): database replies are held to real numbers. NaN
// is refused because each ordered comparison with it is false, which would quietly empty a range
// search.
bool finiteNumber(const Value& v) {
    return v.isInt() || (v.isFloat() && std::isfinite(v.asFloat()));
}

// [lowest, highest]: two finite numbers.
bool isRange(const Value& v) {
    // Checks the length and the element kinds only; the two values are not compared with each
    // other.
    return (v.isList() || v.isTuple()) && v.items().size() == 2 && finiteNumber(v.items()[0]) &&
           finiteNumber(v.items()[1]);
}

// An empty list passes, so an empty frequency list from the database is accepted as a valid
// answer.
bool allNumbers(const Value& v) {
    if (!v.isList() && !v.isTuple()) return false;
    for (const Value& e : v.items())
        if (!finiteNumber(e)) return false;
    return true;
}

// A reply of the table database, checked for the form the calibration steps use.
const Value& expectRange(const Value& v, const std::string& what) {
    if (!isRange(v)) db::malformedReply(what + " is not [lowest, highest]: " + py::repr(v));
    return v;
}

// Digits with at most one point: the frequency of a file name ("28", "27.5"), nothing
// the number reader would also take ("2_8", "inf", " 28", "1e1").
bool plainDecimal(std::string_view s) {
    bool digit = false, point = false;
    for (char c : s) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == '.' && !point)
            point = true;
        else
            return false;
    }
    // At least one digit is required, so "" and "." fail, while "28." and ".5" pass.
    return digit;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

CalibrationTableManager::CalibrationTableManager(std::string sn, Value freq,
                                                 const std::function<Value()>& rfLayout,
                                                 bool supportPolar, bool isWebMode,
                                                 bool fetchCsvFromFile)
    : sn_(std::move(sn)),
      freq_(std::move(freq)),
      freqList_(List{}),
      supportPolar_(supportPolar),
      webMode_(isWebMode) {
    // search() later calls asFloat() on this value, so anything but a number is turned away before
    // other work starts.
    if (!freq_.isNumber()) throw Error(Kind::TypeError, "freq must be a number");
    Value layout = rfLayout();
    if (!(layout.isList() || layout.isTuple()) || layout.items().size() != 3)
        throw Error(Kind::ValueError, "rf_layout must give exactly three values");
    // The three values are boards, ICs per board and channels per IC, in that order. The product
    // of the first two is the number of "BOARD_n" positions read later: a layout of 2 and 4 covers
    // BOARD_1 to BOARD_8.
    numBoard_ = toInt(layout.items()[0]);
    numIcPerBoard_ = toInt(layout.items()[1]);
    numChannelPerIc_ = toInt(layout.items()[2]);
    // A negative product would turn into a huge unsigned size when getXXXDR() allocates its lists.
    if (numBoard_ < 0 || numIcPerBoard_ < 0 || numChannelPerIc_ < 0)
        throw Error(Kind::ValueError, "rf_layout counts must not be negative");

    // This test comes before the web one, so with both flags set the built-in table is used and
    // db_ stays null. That is why later code asks for webMode_ && !supportPolar_ before it touches
    // the database.
    if (supportPolar_) {
        List fl;
        // Steps in whole tenths and divides at the end, so no rounding error builds up: seven
        // values, 26.5, 27.0 and so on to 29.5.
        for (int i = 265; i <= 295; i += 5) fl.emplace_back(i / 10.0);
        freqList_ = Value(std::move(fl));
        table_ = tileCaliTable();
        return;
    }
    // Web mode returns with table_ still null; tableRef() turns that into an exception if a path
    // meant for local tables is taken.
    if (webMode_) {
        Dict temp;
        temp.set(Value("sn"), Value(sn_));
        temp.set(Value("frequency"), freq_);
        db_ = std::make_unique<db::TableDB>("calibration", std::move(temp));
        return;
    }
    // An empty map rather than null: withoutTable() treats it as nothing loaded, and direct
    // lookups fail on the missing key.
    table_ = std::make_shared<CaliMap>();
    // Only this option sets defaultDir_ here. Without it a file search throws, unless
    // restoreState() supplies a directory.
    if (fetchCsvFromFile) {
        defaultDir_ = utils::filesDir();
        pathCali_ = "";
        if (snUsable())
            search(".csv", freq_.asFloat());
        else
            logger_.warning("Serial number can not name a calibration file: %r", {Value(sn_)});
    }
}

// The step views in comStepRanges_ hold raw pointers into the maps of the old table, so the caches
// must be emptied together with the swap.
void CalibrationTableManager::setTable(CaliMapPtr t) {
    table_ = std::move(t);
    resetCaches();
}

// Pointers handed out by comSteps() and ComStepView::entries() are dead after this call and have
// to be fetched again.
void CalibrationTableManager::resetCaches() {
    allOffset_.reset();
    allXXXDR_.reset();
    allComDataMap_ = Dict();
    comStepRanges_.clear();
}

// The serial number, the layout and the mode flags are not part of the state; an object that is
// restored keeps its own.
Value CalibrationTableManager::state() const {
    Dict s;
    s.set(Value("freq"), freq_);
    s.set(Value("freq_list"), freqList_);
    s.set(Value("path_cali"), pathCali_ ? Value(*pathCali_) : Value());
    s.set(Value("default_dir"), defaultDir_ ? Value(defaultDir_->string()) : Value());
    // Only a file-based table is written out. For built-in data and web mode the entry is none,
    // which restoreState() reads as "keep the present table".
    const bool own = table_ && !supportPolar_ && !webMode_;
    s.set(Value("table"), own ? Value(toJson(*table_, -1)) : Value());
    return Value(std::move(s));
}

// Required fields are looked up, and the table and directory converted, before the first member is
// assigned, so a failure in those steps leaves the object as it was. The caches go last because
// they belong to the old table and frequency.
void CalibrationTableManager::restoreState(const Value& state) {
    const Dict& s = state.asDict();
    // Tells a missing key, which is an error, from a key whose value is none, which is a normal
    // state for the path, the directory and the table. The reference points into the given state.
    auto field = [&](const char* key) -> const Value& {
        const Value* v = s.find(Value(key));
        if (!v) throw Error(Kind::ValueError, std::string("calibration state lacks '") + key + "'");
        return *v;
    };
    const Value& freq = field("freq");
    if (!freq.isNumber()) throw Error(Kind::TypeError, "freq must be a number");
    const Value& list = field("freq_list");
    if (!list.isList()) throw Error(Kind::TypeError, "freq_list must be a list");
    const Value& path = field("path_cali");
    const Value& dir = field("default_dir");
    const Value& table = field("table");
    CaliMapPtr restored = table.isNone() ? table_ : tableFromJson(table.asStr());
    std::optional<std::filesystem::path> restoredDir;
    if (!dir.isNone()) restoredDir = utils::fsPath(dir.asStr());
    freq_ = freq;
    freqList_ = list;
    pathCali_ = path.isNone() ? std::nullopt : std::optional<std::string>(path.asStr());
    defaultDir_ = std::move(restoredDir);
    table_ = std::move(restored);
    resetCaches();
}

// Turns a null table_ into an exception instead of a null dereference. The reference holds only
// until table_ is replaced by setTable() or restoreState().
const CaliMap& CalibrationTableManager::tableRef() const {
    if (!table_)
        throw Error(Kind::AttributeError,
                    "'CalibrationTableManager' object has no attribute '_CaliTable'");
    return *table_;
}

// The serial number becomes the start of a file name in search(), so it has to be a plain token
// before any name is matched against it.
bool CalibrationTableManager::snUsable() const {
    return isPlainToken(sn_);
}

// Uses the same code and message as a file that was not found, so callers handle both alike; only
// the log line tells them apart.
RetType CalibrationTableManager::unusableSn() const {
    logger_.error("Serial number can not name a calibration file: %r", {Value(sn_)});
    return RetType(RetCode::ERROR_BF_CALI_PATH, Value("Can not find file for Cali table"));
}

// Passes on the RetType carried by the exception unchanged, so the caller sees the database's own
// code and message.
RetType CalibrationTableManager::dbFailure(const db::TableDBError& e) const {
    logger_.error("Exception: %s", {Value(e.ret().str())});
    return e.ret();
}

// ---- file search ----------------------------------------------------------------------------

std::optional<std::string> CalibrationTableManager::searchCaliFile(std::string_view extension) {
    return search(extension, freq_.asFloat());
}

// Lists the files directory, keeps names made of serial number, "_", frequency, "GHz" and
// extension, and returns the path whose frequency equals freq. With serial number "A1" and ".csv",
// the name "A1_27.5GHz.csv" leaves "27.5" to parse. As a side effect freqList_ is replaced by all
// frequencies found, even when none matches, and callers use that.
std::optional<std::string> CalibrationTableManager::search(std::string_view extension,
                                                           double freq) {
    if (!defaultDir_) throw Error(Kind::AttributeError, "no files directory to search");
    if (!snUsable())
        throw Error(Kind::ValueError, "serial number can not name a file: " + py::strRepr(sn_));
    List found;
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code form, a directory that cannot be opened or read on ends the loop instead
    // of throwing; the names gathered so far are used, and none means an empty frequency list.
    for (std::filesystem::directory_iterator it(*defaultDir_, ec), end; !ec && it != end;
         it.increment(ec))
        names.push_back(it->path().filename().string());
    // Listing order is the file system's; sorted, the outcome does not depend on it.
    std::sort(names.begin(), names.end());
    std::string prefix = sn_ + "_";
    std::string suffix = "GHz" + std::string(extension);
    std::optional<std::string> result;
    std::vector<double> freqs;
    for (const auto& name : names) {
        // The length test has to come first: it keeps prefix and suffix from overlapping and stops
        // the unsigned subtractions here and in the substr below from wrapping.
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix))
            continue;
        std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        auto f = plainDecimal(mid) ? py::parseFloat(mid) : std::nullopt;
        if (!f) {
            logger_.warning("Skip calibration file without a frequency in its name: %s",
                            {Value(name)});
            continue;
        }
        // Without a break the last match in sorted order wins. For 28 both "A1_28.0GHz.csv" and
        // "A1_28GHz.csv" match, and since '.' sorts before 'G' the second one is returned.
        if (*f == freq) result = (*defaultDir_ / name).string();
        freqs.push_back(*f);
    }
    // Name order is not numeric order ("100" sorts before "28"), so the numbers are sorted again.
    // Two files for one frequency leave it in the list twice.
    std::sort(freqs.begin(), freqs.end());
    for (double f : freqs) found.emplace_back(f);
    freqList_ = Value(std::move(found));
    return result;
}

// Loads the JSON file for the current freq_ rather than taking a frequency as parse() does, and
// leaves pathCali_ as it was. A missing file is a RetType, but errors from reading or converting
// the file are thrown; the old table stays in place then, because the swap comes after both.
RetType CalibrationTableManager::parseRawJson() {
    if (defaultDir_ && !snUsable()) return unusableSn();
    auto p = searchCaliFile(".json");
    if (!p) return RetType(RetCode::ERROR_BF_CALI_PARSE, Value("cali file error"));
    CaliMapPtr t = tableFromJson(readRegularFile(*p));
    setTable(t);
    db::printLine(reprOf(*t));
    return RetType();
}

// Answers whether there is a file for any frequency, not for the current one: the returned path is
// ignored and the freqList_ that search() just rebuilt is tested.
RetType CalibrationTableManager::checkCaliTableLocation() {
    // Web and built-in data need no file.
    if (webMode_ || supportPolar_) return RetType::ok(Value(true));
    if (defaultDir_ && !snUsable()) return unusableSn();
    searchCaliFile(".csv");
    return RetType::ok(Value(!freqList_.items().empty()));
}

// The built-in list is fixed, web mode asks the database on each call, and file mode rescans the
// directory only when forced. In web mode freqList_ is replaced only after the reply has passed
// the check, so a bad reply keeps the previous list.
RetType CalibrationTableManager::getFrequencyList(bool forceRefresh) {
    if (!supportPolar_) {
        if (webMode_) {
            try {
                Value list = db_->getTableList("Freq").data;
                if (!allNumbers(list))
                    db::malformedReply("the frequency list is not a list of numbers: " +
                                       py::repr(list));
                freqList_ = std::move(list);
            } catch (const db::TableDBError& e) {
                return dbFailure(e);
            }
        } else if (forceRefresh) {
            if (defaultDir_ && !snUsable()) return unusableSn();
            searchCaliFile(".csv");
        }
    }
    return RetType::ok(freqList_);
}

// The TableDBError handler stands first so that the database's own code is kept. Other failures,
// such as a table without a "VER" entry, end in the one code for an incomplete table.
RetType CalibrationTableManager::queryCaliTableVer() {
    try {
        if (webMode_ && !supportPolar_) return db_->query(Value("VER"));
        const CaliItem& v = tableRef().at("VER");
        return RetType::ok(toValue(v));
    } catch (const db::TableDBError& e) {
        return dbFailure(e);
    } catch (const std::exception&) {
        return RetType(RetCode::ERROR_BF_CALI_INCOMPLTE,
                       Value("Can not found any calibration table"));
    }
}

// ---- parse ----------------------------------------------------------------------------------

CaliParseContext CalibrationTableManager::parseContext(std::string path) const {
    // The initializers are positional and must follow the member order of CaliParseContext. The
    // context points at logger_, so it must not outlive this manager.
    return CaliParseContext{
        sn_,           freq_,    numBoard_,      numIcPerBoard_, numChannelPerIc_,
        versionLimit_, &logger_, std::move(path)};
}

RetType CalibrationTableManager::basicCheck(const CaliMap& table) const {
    // The namespace has to be spelled out: an unqualified call would find this member function
    // instead of the free one.
    return tables::basicCheck(table, parseContext(pathCali_.value_or("")));
}

RetType CalibrationTableManager::parse(const Value& freq, const std::string* content,
                                       bool exportToJson) {
    // Works in two ways. Without content it switches to freq and reads the matching file, or only
    // tells the database in web mode. With content it parses that text, ignores freq, and leaves
    // freq_ and pathCali_ alone. A result that is not OK leaves the previous table_ in use.
    std::string filePath;
    if (!content) {
        if (!freq.isNumber()) throw Error(Kind::TypeError, "freq must be a number");
        // The requested frequency is the current one from here on, found or not; the
        // table and its path change only with a table that parsed.
        freq_ = freq;
        // Cached values belong to the previous frequency. In web mode this is the only reset, as
        // no table is swapped there, and without it the getters would go on serving the old
        // answers.
        resetCaches();
        if (webMode_) return db_->setFreq(freq_);
        if (defaultDir_ && !snUsable()) return unusableSn();
        auto found = searchCaliFile(".csv");
        logger_.info("Cali file path: %s", {found ? Value(*found) : Value(false)});
        if (!found) {
            logger_.error("Can not find file for Cali table");
            return RetType(RetCode::ERROR_BF_CALI_PATH, Value("Can not find file for Cali table"));
        }
        filePath = *found;
    }

    // Parsing goes into a new map, so a parse that fails halfway cannot leave a half-filled table
    // in table_.
    auto fresh = std::make_shared<CaliMap>();
    CaliParseContext ctx = parseContext(content ? pathCali_.value_or("") : filePath);
    RetType result;
    if (content) {
        result = parseCaliCsv(*content, *fresh, ctx);
    } else {
        std::string text;
        try {
            // The file was found by name only, so it may still be unreadable or gone by now; that
            // is logged and returned as a parse error rather than thrown.
            text = readRegularFile(filePath);
        } catch (const std::exception& e) {
            logger_.exception("parse exception", {}, traceOf(e));
            return RetType(RetCode::ERROR_BF_CALI_PARSE, Value("parse exception"));
        }
        result = parseCaliCsv(text, *fresh, ctx);
    }
    if (!result.isOk()) return result;

    setTable(fresh);
    // Set only after a successful parse, so the path describes the table in use, not the last one
    // tried.
    if (!content) pathCali_ = filePath;
    if (exportToJson) {
        if (content) {
            logger_.warning("No calibration file path to name the JSON export; none written");
        } else {
            std::filesystem::path out(filePath);
            // Only the last extension changes: "A1_27.5GHz.csv" exports to "A1_27.5GHz.json"
            // beside it, which is the name that parseRawJson() searches for.
            out.replace_extension(".json");
            // Like the other table writers: a planted link is replaced, never followed, and
            // a failed write leaves the previous export whole.
            writeFileAtomic(out, toJson(*fresh, 4));
        }
    }
    return result;
}

// ---- dynamic ranges -------------------------------------------------------------------------

std::string CalibrationTableManager::modeName(const ModeArg& mode, bool cellForInt) const {
    // A member brings its own name. A plain integer is looked up in CellRFMode when cellForInt is
    // set and in RFMode otherwise, so the same number can give different names. An integer with
    // bigDigits set is refused without a look at its value.
    if (mode.kind == ModeArg::Kind::Member) return mode.name;
    if (mode.kind != ModeArg::Kind::Int)
        throw Error(Kind::AttributeError, "'NoneType' object has no attribute 'name'");
    const EnumInfo* info = cellForInt ? enumInfoOf(CellRFMode{}) : enumInfoOf(RFMode{});
    auto n = mode.bigDigits.empty() ? info->memberName(mode.value) : std::nullopt;
    if (!n) throw Error(Kind::ValueError, mode.intText() + " is not a valid " + info->name);
    return std::string(*n);
}

// Gives the index into the two-entry per-mode lists that getXXXDR() builds. Integers must be valid
// RFMode values.
int64_t CalibrationTableManager::modeIndex(const ModeArg& mode) const {
    if (mode.kind == ModeArg::Kind::Int) {
        if (!mode.bigDigits.empty() || !enumInfoOf(RFMode{})->memberName(mode.value))
            throw Error(Kind::ValueError, mode.intText() + " is not a valid RFMode");
        return mode.value;
    }
    if (mode.kind != ModeArg::Kind::Member)
        throw Error(Kind::AttributeError, "'NoneType' object has no attribute 'value'");
    // The enum a member comes from is not checked here, so its value is bounded to the two entries
    // the lists have.
    if (mode.value < 0 || mode.value > 1)
        throw Error(Kind::IndexError, "no per-mode entry for " + mode.name);
    return mode.value;
}

// Gives the error to hand back, or nullopt to go on. Web mode passes without a table because its
// data comes from queries; an empty map counts as no table.
std::optional<RetType> CalibrationTableManager::withoutTable() const {
    if ((table_ && !table_->empty()) || (webMode_ && !supportPolar_)) return std::nullopt;
    RetType r = RetType::fail(RetCode::ERROR_BF_CALI_PATH,
                              "No calibration table loaded, please call setOperatingFreq() first");
    logger_.error("%s", {r.msg});
    return r;
}

// Without a mode the whole "DR" map is returned, otherwise the entry of that mode. Results are not
// cached here. Only database errors become a RetType; a bad mode or a missing key is thrown.
RetType CalibrationTableManager::getDR(const ModeArg& mode) {
    if (auto refused = withoutTable()) return *refused;
    try {
        if (mode.kind == ModeArg::Kind::None) {
            if (webMode_ && !supportPolar_) {
                RetType r = db_->query(Value("DR"));
                if (!r.data.isDict() || r.data.asDict().empty())
                    db::malformedReply("DR is not a map of ranges: " + py::repr(r.data));
                for (const auto& [k, v] : r.data.asDict()) expectRange(v, "DR of " + py::str(k));
                return r;
            }
            return RetType::ok(toValue(tableRef().at("DR")));
        }
        // Standby is recognised in two ways: by the flag on a member, or, for the built-in table,
        // by the integer value. With bigDigits set the value does not count, and modeName() then
        // refuses the argument.
        bool standby =
            mode.isCellStandby ||
            (supportPolar_ && mode.kind == ModeArg::Kind::Int && mode.bigDigits.empty() &&
             mode.value == static_cast<int64_t>(CellRFMode::STANDBY));
        std::string name = modeName(mode, supportPolar_);
        if (supportPolar_) {
            // Standby is answered with OK and a message instead of a range, so callers cannot take
            // OK alone as proof that they got a range.
            if (standby) {
                logger_.warning("DR not support for STANDBY mode");
                return RetType(RetCode::OK, Value("DR not support for STANDBY mode"));
            }
        } else if (webMode_) {
            RetType r = db_->query(Value::list({Value("DR"), Value(name)}));
            expectRange(r.data, "DR of " + name);
            return r;
        }
        return RetType::ok(toValue(path(tableRef(), {"DR", name})));
    } catch (const db::TableDBError& e) {
        return dbFailure(e);
    }
}

// The first call builds every kind for both modes and all board positions, and later calls read
// the cache. The layout is kind, then mode index, then position from 0, so entry [1][0] of "COMDR"
// is the second mode of BOARD_1. The cache is assigned after the loops, so a failure on the way
// leaves none behind.
Value CalibrationTableManager::getXXXDR(const std::string& key) {
    if (allXXXDR_) {
        logger_.debug("Fetch %s from cache", {Value(key)});
        const Value* v = allXXXDR_->asDict().find(Value(key));
        if (!v) throw Error(Kind::KeyError, py::strRepr(key));
        return *v;
    }
    const int64_t n = numBoard_ * numIcPerBoard_;
    std::vector<std::string> kinds = {"COMDR", "ELEDR"};
    // The built-in table gets no COMSTEPDR here, so asking for it is a KeyError; searchComStepDR()
    // reads those ranges straight from the table instead.
    if (!supportPolar_) kinds.push_back("COMSTEPDR");
    // kind -> mode -> board position; a value the source lacks stays none.
    std::vector<std::vector<List>> built(kinds.size(),
                                         std::vector<List>(2, List(static_cast<std::size_t>(n))));
    // Only the part after the last dot counts, so a path such as "A.COMDR" from a database reply
    // and the plain "COMDR" of a local table give the same index.
    auto kindIndex = [&](const std::string& name) -> std::size_t {
        std::string kind =
            name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
        for (std::size_t k = 0; k < kinds.size(); ++k)
            if (kinds[k] == kind) return k;
        throw Error(Kind::KeyError, py::strRepr(kind));
    };
    // Queries that an earlier call held back must not be sent along with these.
    if (db_) db_->cleanQueryCache();
    for (std::size_t m = 0; m < 2; ++m) {
        const char* mode = kRFModeNames[m];
        for (int64_t i = 0; i < n; ++i) {
            std::string bk = boardKey(i + 1);
            std::vector<std::pair<std::string, Value>> ranges;
            if (supportPolar_) {
                for (const char* kind : {"COMDR", "ELEDR"}) {
                    // Here a position holds a map from polarization to value rather than a single
                    // value.
                    Dict byPolar;
                    for (const char* pol : kPolarNames)
                        byPolar.set(Value(pol), toValue(path(tableRef(), {bk, mode, pol, kind})));
                    ranges.emplace_back(kind, Value(std::move(byPolar)));
                }
            } else if (webMode_) {
                Value key = Value::list({Value::list({Value(mode), Value("COMDR")}),
                                         Value::list({Value(mode), Value("ELEDR")}),
                                         Value::list({Value(mode), Value("COMSTEPDR")})});
                Value data = db_->query(key, bk).data;
                if (!data.isDict())
                    db::malformedReply("ranges of " + bk + " " + mode + " are a " +
                                       py::typeName(data) + ", not a map");
                // Tracks which of the three kinds arrived. A kind the reply lacks would otherwise
                // stay none in the cache and only fail later, far from the cause.
                bool seen[3] = {false, false, false};
                for (const auto& [k, v] : data.asDict()) {
                    const std::string name = py::str(k);
                    const std::string what = name + " of " + bk;
                    std::size_t kind = 0;
                    // An unknown name is a KeyError in kindIndex(); it is reported as a malformed
                    // reply that names the board instead.
                    try {
                        kind = kindIndex(name);
                    } catch (const Error&) {
                        db::malformedReply("unexpected range " + py::repr(k) + " for " + bk);
                    }
                    // The check looks at the unwrapped value, while the raw one is stored below
                    // and unwrapped when it is put into place, so [[2, 10]] passes as the range
                    // [2, 10].
                    const Value one = unwrapOne(v);
                    if (kind == 0) expectRange(one, what);
                    if (kind == 1 && !finiteNumber(one))
                        db::malformedReply(what + " is not a number: " + py::repr(v));
                    if (kind == 2 && !one.isDict())
                        db::malformedReply(what + " is not a map: " + py::repr(v));
                    seen[kind] = true;
                    ranges.emplace_back(name, v);
                }
                for (std::size_t k = 0; k < 3; ++k)
                    if (!seen[k]) db::malformedReply("no " + kinds[k] + " of " + bk + " " + mode);
            } else {
                for (const char* kind : {"COMDR", "ELEDR", "COMSTEPDR"})
                    ranges.emplace_back(kind, toValue(path(tableRef(), {bk, mode, kind})));
            }
            for (auto& [name, v] : ranges) {
                std::size_t k = kindIndex(name);
                // The place follows from the name, not from the order, so a reply may list its
                // kinds in any order.
                built[k][m][static_cast<std::size_t>(i)] = supportPolar_ ? v : unwrapOne(v);
            }
        }
    }
    Dict cache;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        List perMode;
        for (auto& l : built[k]) perMode.emplace_back(std::move(l));
        cache.set(Value(kinds[k]), Value(std::move(perMode)));
    }
    allXXXDR_ = Value(std::move(cache));
    logger_.info("All DR: %s", {*allXXXDR_});
    const Value* v = allXXXDR_->asDict().find(Value(key));
    if (!v) throw Error(Kind::KeyError, py::strRepr(key));
    return *v;
}

// An empty table is refused before any lookup. Database errors come back as a RetType, while a key
// missing from a local table is still thrown.
RetType CalibrationTableManager::getCOMDR() {
    if (auto refused = withoutTable()) return *refused;
    try {
        return RetType::ok(getXXXDR("COMDR"));
    } catch (const db::TableDBError& e) {
        return dbFailure(e);
    }
}

RetType CalibrationTableManager::getELEDR() {
    if (auto refused = withoutTable()) return *refused;
    try {
        return RetType::ok(getXXXDR("ELEDR"));
    } catch (const db::TableDBError& e) {
        return dbFailure(e);
    }
}

// boardIdx counts from 0, so 0 stands for BOARD_1, unlike the board numbers that searchComStepDR()
// takes. There is no withoutTable() check, so a missing table shows up as an exception from the
// lookup.
Value CalibrationTableManager::boardRange(const char* kind, const ModeArg& mode, int64_t boardIdx) {
    int64_t m = modeIndex(mode);
    Value all = getXXXDR(kind);
    const Value& perMode = itemAt(all, static_cast<std::size_t>(m));
    // A negative index would wrap to a huge one in the cast, so it is refused first.
    if (boardIdx < 0) throw Error(Kind::IndexError, "list index out of range");
    return itemAt(perMode, static_cast<std::size_t>(boardIdx));
}

Value CalibrationTableManager::getBoardCOMDR(const ModeArg& mode, int64_t boardIdx) {
    return boardRange("COMDR", mode, boardIdx);
}

Value CalibrationTableManager::getBoardELEDR(const ModeArg& mode, int64_t boardIdx) {
    return boardRange("ELEDR", mode, boardIdx);
}

// ---- offsets --------------------------------------------------------------------------------

std::variant<Value, RetType> CalibrationTableManager::getBoardsOffset(
    const std::vector<int64_t>& boards, const std::string& mode, int64_t chip) {
    // Reads from the cache built at the end of this method, which holds both modes: mode name,
    // then one list of offsets per board. allOffset_ must be set before this is called, and a mode
    // name the cache lacks is a KeyError.
    auto fromCache = [&]() -> Value {
        const Value* v = allOffset_->asDict().find(Value(mode));
        if (!v) throw Error(Kind::KeyError, py::strRepr(mode));
        return *v;
    };
    if (allOffset_) {
        if (logger_.enabled(LogLevel::Debug))
            logger_.debug("Fetch %s Offset from cache", {Value(mode)});
        return fromCache();
    }
    try {
        std::string chipKey = "OFFSET_CHIP_" + std::to_string(chip);
        Value gathered[2];
        if (db_ && webMode_) db_->cleanQueryCache();
        for (std::size_t m = 0; m < 2; ++m) {
            const char* name = kRFModeNames[m];
            List list;
            // Starts as an empty list, so that in web mode an empty board list gives an empty
            // result instead of a none that the checks below would call malformed.
            gathered[m] = Value(List{});
            for (std::size_t i = 0; i < boards.size(); ++i) {
                std::string bk = boardKey(boards[i]);
                if (webMode_ && !supportPolar_) {
                    Value key = Value::list({Value(name), Value(chipKey)});
                    // Web queries are held back until the one marked last; its reply covers all
                    // the boards, so only that one is kept.
                    bool last = i + 1 == boards.size();
                    RetType r = db_->query(key, bk, last);
                    if (last) gathered[m] = r.data;
                } else {
                    list.push_back(toValue(path(tableRef(), {bk, name, chipKey})));
                }
            }
            if (!(webMode_ && !supportPolar_)) gathered[m] = Value(std::move(list));
        }
        Dict cache;
        for (std::size_t m = 0; m < 2; ++m) {
            const char* name = kRFModeNames[m];
            List result;
            auto logEntry = [&](int64_t board) {
                if (logger_.enabled(LogLevel::Debug))
                    logger_.debug("%s", {Value(std::string("OFFSET_") + name +
                                               ": brd:" + std::to_string(board) +
                                               ", offsets:" + py::repr(result.back()))});
            };
            const Value& v = gathered[m];
            const bool web = webMode_ && !supportPolar_;
            if (web && !v.isDict() && !v.isList())
                db::malformedReply(std::string(name) + " offsets are a " + py::typeName(v) +
                                   ", not a map or a list");
            // A reply that is a map is the offset map of a single board and becomes one entry:
            // {"a": 3, "b": 5} gives [[3, 5]].
            if (v.isDict()) {
                result.push_back(valuesOf(v));
                if (boards.empty()) throw Error(Kind::IndexError, "list index out of range");
                logEntry(boards[0]);
            } else {
                const auto& items =
                    v.isList() || v.isTuple()
                        ? v.items()
                        : throw Error(Kind::TypeError,
                                      "offset reply is not a list but " + py::typeName(v));
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (web) {
                        if (!items[i].isDict())
                            db::malformedReply(std::string(name) + " offsets of board " +
                                               std::to_string(i + 1) + " are a " +
                                               py::typeName(items[i]) + ", not a map");
                        // In a web list each element has one more level, a map whose values are
                        // the offset maps, while a local entry is the offset map itself.
                        for (const auto& [k, inner] : items[i].asDict()) {
                            if (!inner.isDict())
                                db::malformedReply(py::str(k) + " is a " + py::typeName(inner) +
                                                   ", not a map of offsets");
                            result.push_back(valuesOf(inner));
                        }
                    } else {
                        result.push_back(valuesOf(items[i]));
                    }
                    // The log line reads result.back(), which needs a non-empty result, and a
                    // reply may hold more elements than there are boards to name.
                    if (i < boards.size() && !result.empty()) logEntry(boards[i]);
                }
            }
            if (web) {
                // One list of numbers per board asked for: the offsets steer every phase.
                if (result.size() != boards.size())
                    db::malformedReply(std::string(name) + " offsets for " +
                                       std::to_string(result.size()) + " boards, asked for " +
                                       std::to_string(boards.size()));
                for (const Value& r : result)
                    if (!allNumbers(r))
                        db::malformedReply(std::string(name) +
                                           " offsets are not numbers: " + py::repr(r));
            }
            cache.set(Value(name), Value(std::move(result)));
        }
        // Stored only after both modes have passed their checks, so a malformed reply is not kept
        // and the next call asks again.
        allOffset_ = Value(std::move(cache));
        return fromCache();
    } catch (const db::TableDBError& e) {
        return dbFailure(e);
    }
}

// ---- common steps ---------------------------------------------------------------------------

Value CalibrationTableManager::appendComDictToList(const Value& comDict, double min, double max) {
    // Lists the steps whose range covers all of min to max.
    if (!comDict.isDict())
        throw Error(Kind::TypeError,
                    "common-step ranges are not a map but " + py::typeName(comDict));
    List out;
    for (const auto& [name, pair] : comDict.asDict()) {
        // The pairs here are [highest, lowest], the reverse of the "DR" ranges. For min 3 and max
        // 8 the pair [10, 2] is kept, since 2 <= 3 and 10 >= 8, while [7, 2] is not.
        if (toFloat(itemAt(pair, 1)) <= min && toFloat(itemAt(pair, 0)) >= max) out.push_back(name);
    }
    return Value(std::move(out));
}

Value CalibrationTableManager::searchComStepDR(int64_t board, const std::string& mode, double min,
                                               double max) {
    // Gives the names of the steps on one board, numbered from 1, whose range covers min to max.
    // Web data comes from the getXXXDR() cache; local data comes from comStepRanges(), whose
    // bounds are already converted to numbers.
    Value ranges;
    std::optional<Value> list;
    if (webMode_ && !supportPolar_) {
        auto m = enumInfoOf(RFMode{})->valueOf(mode);
        if (!m) throw Error(Kind::ValueError, py::strRepr(mode) + " is not an RF mode");
        Value all = getXXXDR("COMSTEPDR");
        // Board 0 would wrap in board - 1 below, so it is refused here.
        if (board < 1) throw Error(Kind::IndexError, "list index out of range");
        ranges =
            itemAt(itemAt(all, static_cast<std::size_t>(*m)), static_cast<std::size_t>(board - 1));
    } else {
        const ComStepRanges& cached = comStepRanges(board, mode);
        // The same test as in appendComDictToList(), without converting the values on each search.
        // If the bounds could not be converted, the raw ranges go to that function, which then
        // raises the conversion error.
        if (cached.bounds) {
            List out;
            for (const ComStepBound& b : *cached.bounds)
                if (b.low <= min && b.high >= max) out.push_back(b.name);
            list = Value(std::move(out));
        } else {
            ranges = cached.ranges;
        }
    }
    if (!list) list = appendComDictToList(ranges, min, max);
    if (logger_.enabled(LogLevel::Debug))
        logger_.debug("Search COMSTEPDR -> COM list: %s", {*list});
    return *list;
}

CalibrationTableManager::ComStepRanges& CalibrationTableManager::comStepRanges(
    int64_t board, const std::string& mode) {
    // Entries are kept per board and mode until resetCaches(). A path missing from the table
    // throws before anything is stored.
    auto key = std::make_pair(board, mode);
    auto it = comStepRanges_.find(key);
    if (it != comStepRanges_.end()) return it->second;
    ComStepRanges entry{toValue(path(tableRef(), {boardKey(board), mode, "COMSTEPDR"})),
                        std::nullopt};
    if (entry.ranges.isDict()) {
        // A failed conversion is swallowed on purpose and leaves bounds empty, so the error
        // surfaces in the search that needs the values and not here.
        try {
            std::vector<ComStepBound> bounds;
            // Element 1 of the pair is the low bound and element 0 the high one, so they swap
            // places on the way into ComStepBound.
            for (const auto& [name, pair] : entry.ranges.asDict())
                bounds.push_back({name, toFloat(itemAt(pair, 1)), toFloat(itemAt(pair, 0))});
            entry.bounds = std::move(bounds);
        } catch (const std::exception&) {
        }
    }
    return comStepRanges_.emplace(std::move(key), std::move(entry)).first->second;
}

CalibrationTableManager::ComStepView* CalibrationTableManager::comSteps(int64_t board,
                                                                        const std::string& mode) {
    // The view reads the local table only, which web mode does not have. At debug level the
    // generic calls are wanted for the log lines they write. A null result tells the caller to use
    // those calls.
    if ((webMode_ && !supportPolar_) || logger_.enabled(LogLevel::Debug)) return nullptr;
    auto it = comStepRanges_.find(std::make_pair(board, mode));
    ComStepRanges* cached = it == comStepRanges_.end() ? nullptr : &it->second;
    if (!cached || !cached->stepsRead) {
        // Anything unusual is left to the generic calls, which fail or log as they always did.
        try {
            if (!cached) cached = &comStepRanges(board, mode);
            // Set before the work, so that a table the view cannot handle is tried once; later
            // calls find steps still null and return that at once.
            cached->stepsRead = true;
            if (!cached->bounds) return nullptr;
            const CaliItem& chip = path(tableRef(), {boardKey(board), mode, "DATA_CHIP_1"});
            if (!chip.isMap()) return nullptr;
            auto view = std::make_unique<ComStepView>();
            for (const ComStepBound& b : *cached->bounds) {
                std::string text = b.name.isStr() ? b.name.asStr() : std::string();
                // Removes each "COM_" from the name so that the step number remains: "COM_12"
                // leaves "12" and gives 12.
                for (std::size_t p; (p = text.find("COM_")) != std::string::npos;) text.erase(p, 4);
                const CaliItem* entries = b.name.isStr() ? chip.map->find(b.name.asStr()) : nullptr;
                auto number = py::parseInt(text);
                // One step without a number or without an entry map gives up the whole view. A
                // view therefore covers all the steps, and callers need not look for gaps.
                if (!number || !entries || !entries->isMap()) return nullptr;
                // The entry map is a raw pointer into table_, which is why a view must not outlive
                // the table it was built from.
                view->steps_.push_back({b.low, b.high, *number, entries->map.get()});
            }
            cached->steps = std::move(view);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return cached->steps.get();
}

const CaliQuad* const* CalibrationTableManager::ComStepView::entries(int64_t channel,
                                                                     int64_t gainTenths,
                                                                     int64_t phase) {
    // Gives an array with one pointer per step, in the order of steps_, null where a step has no
    // quad for this setting. Use it before the next call: found_ may move when it grows, and
    // scratch_ is overwritten.
    const std::size_t n = steps_.size();
    auto lookUp = [&](const CaliQuad** out) {
        // The text has to match the form comDataKey() makes: channel 3, gain 15.5 (155 tenths) and
        // phase 90 give "3_155_90".
        std::string key = std::to_string(channel);
        key += '_';
        key += std::to_string(gainTenths);
        key += '_';
        key += std::to_string(phase);
        for (std::size_t s = 0; s < n; ++s) {
            const CaliItem* e = steps_[s].entries->find(key);
            out[s] = e && !e->isMap() && e->quad ? &*e->quad : nullptr;
        }
    };
    // Only values that fit their bit fields can be packed; others could collide with another
    // setting's key. They are looked up afresh on each call into scratch_ and not remembered.
    const bool packs = channel >= 0 && channel < (1 << 16) && phase >= 0 && phase < (1 << 16) &&
                       gainTenths >= INT32_MIN && gainTenths <= INT32_MAX;
    if (!packs) {
        scratch_.resize(n);
        lookUp(scratch_.data());
        return scratch_.data();
    }
    // Channel takes the top 16 bits, phase the next 16 and gain the low 32, so channel 1, phase 2,
    // gain 10 give 0x000100020000000A. The cast to uint32_t keeps the sign bits of a negative gain
    // out of the upper fields.
    const uint64_t key = static_cast<uint64_t>(channel) << 48 | static_cast<uint64_t>(phase) << 32 |
                         static_cast<uint32_t>(gainTenths);
    // The map stores an offset into found_, not a pointer, because the resize below may move the
    // data. The present size is where the new block will start.
    auto [it, added] = seen_.try_emplace(key, found_.size());
    if (added) {
        // Settings wander over a bounded grid; should they not, start again.
        if (seen_.size() > (1u << 15)) {
            seen_.clear();
            found_.clear();
            it = seen_.try_emplace(key, 0).first;
        }
        found_.resize(found_.size() + n);
        lookUp(found_.data() + it->second);
    }
    return found_.data() + it->second;
}

std::string CalibrationTableManager::comDataKey(const Value& channel, const Value& gain,
                                                const Value& phase) {
    // A gain in text would be repeated, not multiplied, by the host: refuse it.
    if (!gain.isNumber())
        throw Error(Kind::TypeError, "gain must be a number, not " + py::typeName(gain));
    double g10 = gain.asFloat() * 10.0;
    // An integer gain is multiplied as an integer, so 15 becomes exactly 150 before the
    // conversion.
    if (gain.isInt() || gain.isBool()) g10 = static_cast<double>(gain.asInt() * 10);
    if (!std::isfinite(g10) || std::fabs(g10) >= 9.2e18)
        throw Error(Kind::ValueError, "cannot convert float " + py::floatRepr(g10) + " to integer");
    // The tenths are cut off, not rounded: a gain of 15.57 gives 155. Tables are searched by this
    // exact text, so a change in the format makes lookups miss.
    return py::str(channel) + "_" + std::to_string(static_cast<int64_t>(std::trunc(g10))) + "_" +
           py::str(phase);
}

Value CalibrationTableManager::getComData(const std::string& mode, int64_t board, int64_t chip,
                                          const Value& channel, const Value& gain,
                                          const Value& phase, const Value& comList) {
    // Checked outside the try block, so a wrong argument type is thrown to the caller instead of
    // being logged and swallowed further down.
    for (auto [name, v] : {std::pair<const char*, const Value*>{"channel", &channel},
                           {"gain", &gain},
                           {"phase", &phase},
                           {"com_list", &comList}}) {
        if (!v->isList())
            throw Error(Kind::TypeError,
                        std::string(name) + " must be a list, not " + py::typeName(*v));
    }
    const bool web = webMode_ && !supportPolar_;
    const std::string chipKey = "DATA_CHIP_" + std::to_string(chip);
    const auto& channels = channel.asList();
    List result;
    // Gives one map per board, from candidate name to a list of entries, one per channel. An
    // exception ends the work and is logged, and the boards finished so far are returned, so a
    // caller has to compare the length of the result with the number of boards asked for.
    try {
        // Per board: candidate -> paths (web) or entry keys, one per channel.
        std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>> boardsKeys;
        std::vector<std::string> combined;
        for (int64_t i = 0; i < board; ++i) {
            const bool last = i == board - 1;
            const std::string bk = boardKey(i + 1);
            const Value& g = itemAt(gain, static_cast<std::size_t>(i));
            const Value& p = itemAt(phase, static_cast<std::size_t>(i));
            const Value& cands = itemAt(comList, static_cast<std::size_t>(i));
            if (logger_.enabled(LogLevel::Debug))
                logger_.debug("%s", {Value("[ComData] key: " + mode + ", " + std::to_string(i) +
                                           "/" + std::to_string(chip) + "/" + py::repr(channel) +
                                           " gain/phase: " + py::repr(g) + "/" + py::repr(p) +
                                           " with com list: " + py::repr(cands))});
            if (!cands.isList() && !cands.isTuple())
                throw Error(Kind::TypeError, "candidate list is not a list");
            std::vector<std::pair<std::string, std::vector<std::string>>> keys;
            List boardQuery;
            // The entry keys depend on the channel only: made at the first candidate, so a
            // board without candidates checks nothing, as before.
            std::vector<std::string> channelKeys;
            for (const Value& cand : cands.items()) {
                std::string candName = py::str(cand);
                if (channelKeys.empty()) {
                    for (const Value& ch : channels) {
                        int64_t c = toInt(ch);
                        // Channel numbers count from 1 and serve as index c - 1 into this board's
                        // gain and phase lists; 0 would wrap.
                        if (c < 1) throw Error(Kind::IndexError, "list index out of range");
                        channelKeys.push_back(
                            comDataKey(ch, itemAt(g, static_cast<std::size_t>(c - 1)),
                                       itemAt(p, static_cast<std::size_t>(c - 1))));
                    }
                }
                std::vector<std::string> perChannel;
                perChannel.reserve(channelKeys.size());
                for (const std::string& key : channelKeys) {
                    std::string k = key;
                    // The query takes the four parts as a list, but the reply names each entry by
                    // the parts joined with dots. The key is therefore turned into that path, to
                    // find the entry again later.
                    if (web) {
                        boardQuery.push_back(
                            Value::list({Value(mode), Value(chipKey), cand, Value(k)}));
                        k = mode + "." + chipKey + "." + candName + "." + k;
                        combined.push_back(k);
                    }
                    perChannel.push_back(std::move(k));
                }
                keys.emplace_back(candName, std::move(perChannel));
            }

            if (!web) {
                const CaliItem& chipItem = path(tableRef(), {bk, mode, chipKey});
                // A throw in a conditional expression keeps the other side an lvalue, so this
                // binds to the table's map without a copy.
                const CaliMap& chipMap =
                    chipItem.isMap() ? *chipItem.map
                                     : throw Error(Kind::TypeError, chipKey + " is not a map");
                Dict data;
                for (const auto& [cand, entryKeys] : keys) {
                    const CaliMap& stepMap = chipMap.mapAt(cand);
                    List entries;
                    for (const auto& k : entryKeys) {
                        const CaliItem* e = stepMap.find(k);
                        // A missing entry puts a none in its place, which keeps the list lined up
                        // with the channels.
                        if (!e) {
                            logger_.error(
                                "%s",
                                {Value("[" + cand + "] Can not find the ComData from key: " + k)});
                            entries.emplace_back();
                        } else {
                            entries.push_back(toValue(*e));
                        }
                    }
                    data.set(Value(cand), Value(std::move(entries)));
                }
                if (logger_.enabled(LogLevel::Debug))
                    logger_.debug("%s", {Value("[ComData] Fetched from " + bk + ": " +
                                               py::repr(Value(data)))});
                result.emplace_back(std::move(data));
                continue;
            }

            boardsKeys.push_back(std::move(keys));
            // Boards before the last only hold back their query. Anything left from an earlier
            // call is cleared ahead of the first one, so that it does not join this batch.
            if (!last) {
                if (i == 0) db_->cleanQueryCache();
                db_->query(Value(std::move(boardQuery)), bk, false);
                continue;
            }
            std::string combinedKey;
            for (std::size_t k = 0; k < combined.size(); ++k) {
                if (k) combinedKey += '-';
                combinedKey += combined[k];
            }
            Value reply;
            // On a hit nothing is sent, though the queries of the earlier boards are already held
            // back; the cleanQueryCache() after this block drops them.
            if (const Value* cached = allComDataMap_.find(Value(combinedKey))) {
                reply = *cached;
                logger_.debug("[ComData] Fetched from cache");
            } else {
                // A single board is the first and the last at once, so the clearing in the branch
                // above did not run for it.
                if (board == 1) db_->cleanQueryCache();
                // Counted before the list is moved into the query.
                std::size_t paths = boardQuery.size();
                reply = db_->query(Value(std::move(boardQuery)), bk, true).data;
                // A single path comes back unwrapped: put it under its path again.
                if (board == 1 && paths == 1) {
                    Dict d;
                    d.set(Value(combined.front()), reply);
                    reply = Value(std::move(d));
                }
                // Stored after the rewrapping, so a cache hit has the same form as a fresh reply.
                allComDataMap_.set(Value(combinedKey), reply);
            }
            combined.clear();
            db_->cleanQueryCache();
            // A reply for one board may be a bare map; as a list of one it goes through the same
            // loop as several boards.
            if (reply.isDict()) reply = Value::list({reply});
            if (logger_.enabled(LogLevel::Debug))
                logger_.debug("%s", {Value("[ComData] Fetched from " + std::to_string(board) +
                                           " boards: " + py::repr(reply))});
            const auto& elems =
                reply.isList() ? reply.items()
                               : throw Error(Kind::TypeError, "common-data reply is not a list");
            // Reply elements belong to boards by position. The loop ends at the shorter side, so a
            // short reply gives fewer maps than boards.
            for (std::size_t j = 0; j < elems.size() && j < boardsKeys.size(); ++j) {
                if (!elems[j].isDict())
                    throw Error(Kind::TypeError, "common-data reply element is not a map");
                const Dict& answer = elems[j].asDict();
                Dict data;
                for (const auto& [cand, paths] : boardsKeys[j]) {
                    List entries;
                    for (const auto& pth : paths) {
                        const Value* e = answer.find(Value(pth));
                        // A path the reply lacks becomes none, so the entries stay lined up with
                        // the channels, as in the local branch.
                        entries.push_back(e ? *e : Value());
                    }
                    // A step named twice in the candidates keeps all its entries.
                    if (Value* prev = data.find(Value(cand))) {
                        for (auto& e : entries) prev->asList().push_back(std::move(e));
                    } else {
                        data.set(Value(cand), Value(std::move(entries)));
                    }
                }
                result.emplace_back(std::move(data));
            }
        }
    } catch (const std::exception& e) {
        // The error ends here and does not reach the caller. Held-back queries are dropped so that
        // the next call starts clean.
        logger_.exception("Exception to fetch ComData", {}, traceOf(e));
        if (web) db_->cleanQueryCache();
    } catch (...) {
        // A stop from host code: the held-back queries must not ride along with the next one.
        if (web) db_->cleanQueryCache();
        throw;
    }
    return Value(std::move(result));
}

// ---- temperature compensation ---------------------------------------------------------------

Value CalibrationTableManager::getTC() {
    // Gives a list holding one chain, which has one entry per board position. Built-in data keeps
    // one value per polarization; otherwise the integers of both modes are joined into one flat
    // list, so [1, 2] and [3, 4] give [1, 2, 3, 4]. Nothing is cached, and errors, those of the
    // database included, are thrown.
    const int64_t n = numBoard_ * numIcPerBoard_;
    List chain;
    for (int64_t i = 0; i < n; ++i) {
        std::string bk = boardKey(i + 1);
        List entry;
        if (supportPolar_) {
            for (const char* pol : kPolarNames)
                entry.push_back(toValue(path(tableRef(), {bk, "TC", pol})));
        } else {
            for (const char* mode : kRFModeNames) {
                Value seq = webMode_ ? db_->query(Value::list({Value(mode), Value("TC")}), bk).data
                                     : toValue(path(tableRef(), {bk, mode, "TC"}));
                if (webMode_) {
                    // Tries each conversion in advance, so a bad element is reported as a
                    // malformed reply for this board and mode instead of as a bare conversion
                    // error. Testing whole first keeps items() from being called on something that
                    // is not a list.
                    bool whole = seq.isList() || seq.isTuple();
                    for (std::size_t k = 0; whole && k < seq.items().size(); ++k) {
                        try {
                            toInt(seq.items()[k]);
                        } catch (const Error&) {
                            whole = false;
                        }
                    }
                    if (!whole)
                        db::malformedReply("TC of " + bk + " " + mode +
                                           " is not a list of integers: " + py::repr(seq));
                }
                if (!seq.isList() && !seq.isTuple())
                    throw Error(Kind::TypeError,
                                "TC values are not a list but " + py::typeName(seq));
                // Converted again for storage; fractions are cut toward zero by toInt(), so 3.9 is
                // stored as 3.
                for (const Value& e : seq.items()) entry.emplace_back(toInt(e));
            }
        }
        chain.emplace_back(std::move(entry));
    }
    return Value::list({Value(std::move(chain))});
}

}  // namespace qrn::tables

/*
 * Keeps the antenna kits of one device setup in memory and in step with their CSV files. Kits
 * enter `table_` from the files directory through parse(), from a host callback through
 * getAAKitList(), or as edits through setAAKitInfo(), which checks counts and shapes before
 * storing a record. `sources_` remembers which file a kit came from, so that deletion removes that
 * file, and `selected_` holds the name used when a call gives none. Saving and deleting either go
 * to a callback or work on local files. A rename needs the new record in the table first, then
 * saves it and deletes the old kit.
 */
#include "tables/aakit_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "tables/aakit_file.h"
#include "tables/table_enums.h"

namespace qrn::tables {

namespace fs = std::filesystem;

namespace {

// The two keys an offset map must have when there are two polarisations; checkOffsetShape() tests
// for both.
const char* const kPolarNames[] = {"HORIZON", "VERTICAL"};

std::string fmt(std::string_view f, const std::vector<Value>& args) {
    return py::percentFormat(f, args);
}

std::string quotedType(const Value& v) {
    return "'" + py::typeName(v) + "'";
}

// len() of a value; TypeError for one without a length.
int64_t lenOf(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::List:
            return static_cast<int64_t>(v.asList().size());
        case Value::Kind::Tuple:
            return static_cast<int64_t>(v.asTuple().items.size());
        case Value::Kind::Dict:
            return static_cast<int64_t>(v.asDict().size());
        case Value::Kind::Bytes:
            return static_cast<int64_t>(v.asBytes().data.size());
        case Value::Kind::Str: {
            // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and
            // are left out. A two-byte letter such as 0xC3 0xA9 adds one, as in Python's len().
            int64_t n = 0;
            for (char c : v.asStr())
                if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
            return n;
        }
        default:
            raise(Error::Kind::TypeError, "object of type " + quotedType(v) + " has no len()");
    }
}

// Elements of a list or tuple; TypeError for anything else.
const std::vector<Value>& elementsOf(const Value& v) {
    // A str or dict is refused here although lenOf() accepts it, so a value that passed a count
    // check can still raise when its elements are converted.
    if (v.isList() || v.isTuple()) return v.items();
    raise(Error::Kind::TypeError, quotedType(v) + " object is not iterable");
}

// float(x) as Python reads numbers and number text.
Value toFloat(const Value& v) {
    if (v.isFloat() || v.isInt() || v.isBool()) return Value(v.asFloat());
    if (v.isStr()) {
        if (auto d = py::parseFloat(v.asStr())) return Value(*d);
        raise(Error::Kind::ValueError, "could not convert string to float: " + py::repr(v));
    }
    // A big integer is held as digits, so it goes through the text parser to become the nearest
    // double.
    if (v.kind() == Value::Kind::BigInt) {
        if (auto d = py::parseFloat(v.asBigInt().digits)) return Value(*d);
    }
    raise(Error::Kind::TypeError,
          "float() argument must be a string or a real number, not " + quotedType(v));
}

// int(x): a fraction is cut toward zero; text must spell a whole number.
Value toInt(const Value& v) {
    // Integers pass through unchanged, big ones included, so the 9.2e18 limit below applies to
    // floats only.
    if (v.isInt() || v.kind() == Value::Kind::BigInt) return v;
    if (v.isBool()) return Value(static_cast<int64_t>(v.asBool()));
    if (v.isFloat()) {
        double d = v.asFloat();
        // NaN and infinity must be caught before the cast below, because converting them to an
        // integer is undefined in C++.
        if (std::isnan(d)) raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
        if (std::isinf(d))
            raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
        // trunc() drops the fraction: 2.7 gives 2 and -2.7 gives -2. The bound of 9.2e18 lies just
        // inside the int64_t range of about 9.223e18, so the cast that follows is always defined.
        double t = std::trunc(d);
        if (t < -9.2e18 || t > 9.2e18)
            raise(Error::Kind::OverflowError, "int too large for a phase offset");
        return Value(static_cast<int64_t>(t));
    }
    if (v.isStr()) {
        if (auto i = py::parseInt(v.asStr())) return Value(*i);
        raise(Error::Kind::ValueError, "invalid literal for int() with base 10: " + py::repr(v));
    }
    raise(Error::Kind::TypeError,
          "int() argument must be a string, a bytes-like object or a real number, not " +
              quotedType(v));
}

Value floatList(const Value& v) {
    List out;
    for (const auto& e : elementsOf(v)) out.push_back(toFloat(e));
    return Value(std::move(out));
}

Value intList(const Value& v) {
    List out;
    for (const auto& e : elementsOf(v)) out.push_back(toInt(e));
    return Value(std::move(out));
}

// An offset argument: a list stays a list, anything else is read as a map.
Value offsetValue(const Value& v) {
    // Tuples and other kinds fall through to the AttributeError, since only a list or a dict is a
    // usable offset. For a dict the keys are kept and each value becomes a list of integers.
    if (v.isList()) return intList(v);
    if (!v.isDict())
        raise(Error::Kind::AttributeError, quotedType(v) + " object has no attribute 'items'");
    Dict out;
    for (const auto& [k, e] : v.asDict()) out.set(k, intList(e));
    return Value(std::move(out));
}

// The caller works out `ok`; `v` is used just to name the actual type in the message.
void requireType(const Value& v, bool ok, const char* name, const char* type) {
    if (!ok)
        raise(Error::Kind::TypeError,
              std::string(name) + " must be " + type + ", not " + py::typeName(v));
}

// Gives the text of a name that is about to become part of a file name, or raises the error Python
// gives for adding a non-string to a string.
std::string requireText(const Value& v) {
    if (!v.isStr())
        raise(Error::Kind::TypeError,
              "can only concatenate str (not \"" + py::typeName(v) + "\") to str");
    return v.asStr();
}

// A record that is not a dict or has no TYPE counts as not custom, so it is neither renamed by
// parse() nor overwritten by setAAKitInfo().
bool isCustom(const Value& record) {
    if (!record.isDict()) return false;
    const Value* t = record.asDict().find(Value("TYPE"));
    return t && *t == Value(1);
}

}  // namespace

AAKitTableManager::AAKitTableManager(int64_t devtype, int64_t totalCh, int64_t numPolar,
                                     std::vector<int64_t> supportDevs, bool isWebMode)
    : devtype_(devtype),
      totalCh_(totalCh),
      numPolar_(numPolar),
      supportDevs_(std::move(supportDevs)),
      webMode_(isWebMode) {
    // In web mode `dir_` stays unset: listing files gives nothing, parse() returns at once and
    // pathFor() raises, so saving and deleting there need a callback.
    if (!webMode_) dir_ = utils::filesDir();
}

RetType AAKitTableManager::failure(RetCode code, const std::string& msg) const {
    logger_.error(msg);
    return RetType::fail(code, msg);
}

// Call it from inside a catch block only: currentErrorText() reads the exception being handled.
// The trace goes to the log, while the caller gets just the code and the short message.
RetType AAKitTableManager::exceptionResult(RetCode code, const std::string& msg) const {
    logger_.exception(msg, {}, currentErrorText());
    return RetType::fail(code, msg);
}

// Does not check the name itself. saveAAKitFile() and deleteAAKitInfo() run isSafeFileToken()
// first, which keeps a name with a path separator from leading out of the directory.
fs::path AAKitTableManager::pathFor(const std::string& kitName) const {
    if (!dir_) raise(Error::Kind::TypeError, "a manager in web mode has no files directory");
    return *dir_ / kitFileName(kitName);
}

std::optional<fs::path> AAKitTableManager::sourceOf(const std::string& kitName) const {
    auto it = sources_.find(kitName);
    if (it == sources_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AAKitTableManager::getAAKitTablePath() const {
    std::vector<std::string> out;
    if (!dir_) return out;
    // The error_code forms do not throw for a directory that cannot be read; the loop just ends,
    // and the result holds whatever was found until then.
    std::error_code ec;
    fs::directory_iterator it(*dir_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Ten is the length of "AAKIT_" plus ".csv". Testing it first keeps `name.size() - 4` from
        // wrapping around for very short names.
        if (name.size() >= 10 && name.compare(0, 6, "AAKIT_") == 0 &&
            name.compare(name.size() - 4, 4, ".csv") == 0)
            out.push_back((*dir_ / name).string());
    }
    // Directory order is unspecified. Sorting makes parse() repeatable, which matters when two
    // files hold the same kit name, because the later path wins.
    std::sort(out.begin(), out.end());
    return out;
}

RetType AAKitTableManager::parse() {
    if (webMode_) return RetType();
    std::vector<std::string> paths = getAAKitTablePath();
    // This return comes before the table is cleared, so kits already in memory stay when the
    // directory has no kit files.
    if (paths.empty())
        return failure(RetCode::ERROR_BF_NO_AAKIT,
                       fmt("'%s' does not exist any AAKit table", {Value(dir_->string())}));
    table_ = Dict();
    sources_.clear();
    for (const auto& p : paths) {
        KitReadResult r;
        try {
            // Read as the bytes written: a kit name from os.fsdecode is kept as its bytes.
            r = readKitText(readRegularFile(p), p, &supportDevs_, totalCh_);
        } catch (const std::exception&) {
            // One unreadable file must not stop the others. The error becomes a log line with a
            // trace, and `accepted` is still false, so the file is reported and then skipped.
            r.log.push_back({LogLevel::Error, "exception", currentErrorText()});
        }
        for (const auto& line : r.log) {
            if (!line.trace.empty())
                logger_.exception(line.message, {}, line.trace);
            else
                logger_.log(line.level, line.message);
        }
        if (!r.accepted) continue;
        Value record(std::move(r.record));
        table_.set(Value(r.name), record);
        // The kit name comes from the file's content and may differ from its file name, so the
        // path is recorded for deletion.
        sources_[r.name] = p;
        logger_.info("Parsing (" + r.name + ")" + p + " done");
        if (!isCustom(record)) continue;
        // The time stamp is the part after the last underscore, so a kit name may hold underscores
        // itself: "A_B_2024013112000005+0800" is tested on "2024013112000005+0800".
        auto cut = r.name.rfind('_');
        if (cut != std::string::npos &&
            checkAAKitTimeFormat(std::string_view(r.name).substr(cut + 1))) {
            logger_.debug("Valid custom AAKit name");
            continue;
        }
        logger_.info("Invalid custom AAKit name(old format): %s", {Value(r.name)});
        std::string newName = computeAAKitFullName(r.name);
        // The record goes in under the new name before the rename, because saveAAKitFile() reads
        // it from the table. A successful rename then removes the old entry and the old file.
        table_.set(Value(newName), record);
        logger_.info(" -> new custom AAKit name(new format): %s", {Value(newName)});
        if (!renameAAKit(r.name, newName, nullptr).ret.isOk()) logger_.error("Rename file failed");
    }
    if (table_.empty()) return failure(RetCode::ERROR_BF_NO_AAKIT, "No available AAKit table here");
    return RetType();
}

RetType AAKitTableManager::selectAAKit(const Value& kitName) {
    if (!(kitName == Value("")) && !table_.contains(kitName))
        return failure(RetCode::ERROR_BF_NO_AAKIT,
                       fmt("There is NOT matched AAKit name: %s", {kitName}));
    // Only the name is kept. getAAKitInfo() looks the record up at the time of use, so it sees
    // later edits, and fails with a KeyError reply if the kit has been deleted since.
    selected_ = kitName;
    return RetType();
}

Reply AAKitTableManager::getAAKitList(bool forceRefresh, const HostCallablePtr& callback) {
    if (callback) {
        List args{Value(devtype_), Value(totalCh_)};
        List devs;
        for (int64_t d : supportDevs_) devs.emplace_back(d);
        args.emplace_back(std::move(devs));
        // The callback gets device type, channel count and supported devices by position, in this
        // order. A failed reply is handed back before the table is touched.
        Reply r = callback->callPos(args);
        if (!r.ret.isOk()) return r;
        if (!r.ret.data.isDict())
            raise(Error::Kind::TypeError, "the kit list callback must give a dict of kits, not " +
                                              py::typeName(r.ret.data));
        table_ = r.ret.data.asDict();
        // The paths belonged to the replaced table; kept, they could make a later delete remove a
        // file that has nothing to do with the new entry.
        sources_.clear();
    }
    // The result of parse() is not passed on: if no kit can be loaded, the caller gets an ok reply
    // with an empty list and the reason is in the log.
    if (forceRefresh || table_.empty()) parse();
    List names;
    for (const auto& [k, v] : table_) names.push_back(k);
    return Reply::of(RetType::ok(Value(std::move(names))));
}

RetType AAKitTableManager::getAAKitInfo(const Value& kitName, bool local) {
    try {
        auto recordOf = [&](const Value& name) -> Value {
            const Value* rec = table_.find(name);
            if (!rec) raise(Error::Kind::KeyError, py::str(name));
            return *rec;
        };
        // A given name wins over `local`, which asks for the whole table; the selected kit is used
        // last. An unknown name raises KeyError inside the try and comes back as a failed reply.
        if (py::truthy(kitName)) return RetType::ok(recordOf(kitName));
        if (local) return RetType::ok(Value(table_));
        if (!py::truthy(selected_))
            return failure(RetCode::ERROR_BF_AAKIT,
                           "Fail to getAAKitInfo, please call selectAAKit() first");
        return RetType::ok(recordOf(selected_));
    } catch (const std::exception&) {
        return exceptionResult(RetCode::ERROR_BF_AAKIT, "getAAKitInfo exception");
    }
}

bool AAKitTableManager::checkField(const std::string& fieldName, const Value& field) const {
    // Offsets need one value per channel and polarisation, so 16 channels with 2 polarisations
    // need 32; the other fields need 2. For a dict the lengths of its values are added up, so two
    // lists of 16 also give 32. A value without a length raises TypeError from lenOf().
    int64_t limit = fieldName.rfind("OFFSET_", 0) == 0 ? totalCh_ * numPolar_ : 2;
    if (field.isDict()) {
        int64_t sum = 0;
        for (const auto& [k, v] : field.asDict()) sum += lenOf(v);
        if (sum != limit) {
            logger_.error("setAAKitInfo: Wrong counts:" + std::to_string(sum) +
                          " of value for dict field: " + fieldName);
            return false;
        }
        return true;
    }
    int64_t n = lenOf(field);
    if (n != limit) {
        logger_.error("setAAKitInfo: Wrong counts:" + std::to_string(n) +
                      " of value for field: " + fieldName);
        return false;
    }
    return true;
}

// The engines index offsets by channel (one polarisation) or by polarisation name, then
// channel (two): only those shapes are accepted.
bool AAKitTableManager::checkOffsetShape(const std::string& fieldName, const Value& field) const {
    // With one polarisation a dict is refused even if its total count is right, since the offsets
    // are indexed directly by channel.
    if (numPolar_ <= 1) {
        if (field.isDict()) {
            logger_.error("setAAKitInfo: dict field: " + fieldName + " needs one list of " +
                          std::to_string(totalCh_) + " values");
            return false;
        }
        return true;
    }
    if (field.isList()) {
        logger_.error("setAAKitInfo: list field: " + fieldName +
                      " needs one list per polarisation ['HORIZON', 'VERTICAL']");
        return false;
    }
    // Other kinds, such as a tuple, pass here and are refused later by offsetValue().
    if (!field.isDict()) return true;
    const Dict& d = field.asDict();
    // A size of two together with both names present leaves no room for an extra or misspelt key.
    bool keysOk = d.size() == 2;
    for (const char* pol : kPolarNames) keysOk = keysOk && d.contains(Value(pol));
    if (!keysOk) {
        List keys;
        for (const auto& [k, v] : d) keys.push_back(k);
        logger_.error("setAAKitInfo: Wrong keys:" + py::repr(Value(std::move(keys))) +
                      " for dict field: " + fieldName + ", expected ['HORIZON', 'VERTICAL']");
        return false;
    }
    // checkField() tests just the total: with 16 channels, lists of 15 and 17 add up to the
    // expected 32 and are caught here.
    for (const auto& [k, v] : d) {
        int64_t n = lenOf(v);
        if (n != totalCh_) {
            logger_.error("setAAKitInfo: Wrong counts:" + std::to_string(n) +
                          " of value for dict field: " + fieldName + "[" + py::repr(k) + "]");
            return false;
        }
    }
    return true;
}

// Checks an edit, converts its numbers and stores the record, replying with the name it is stored
// under, which may differ from the given one. Wrong argument types raise to the caller, because
// those tests stand before the try; errors after that become a failed reply.
Reply AAKitTableManager::setAAKitInfo(const KitEdit& e) {
    requireType(e.kitName, e.kitName.isStr(), "kitName", "str");
    requireType(e.spacing, e.spacing.isList(), "spacing", "list");
    requireType(e.steeringH, e.steeringH.isList(), "steeringH", "list");
    requireType(e.steeringV, e.steeringV.isList(), "steeringV", "list");
    // Kit files know only these two kit types.
    if (!((e.custom.isInt() || e.custom.isBool()) &&
          (e.custom.asInt() == 0 || e.custom.asInt() == 1)))
        return Reply::of(
            failure(RetCode::ERROR_BF_AAKIT,
                    "Invalid custom type: " + py::repr(e.custom) + ", 0 or 1 expected"));
    // Turns True into 1 and False into 0, so the stored TYPE is a plain integer.
    const int64_t custom = e.custom.asInt();
    RetType fail(RetCode::ERROR_BF_AAKIT, Value("AAKit field checking failed"));
    try {
        Dict record;
        record.set(Value("DEV_TYPE"), e.devType.isNone() ? Value(devtype_) : e.devType);
        record.set(Value("TYPE"), Value(custom));
        List failitems;
        // These three counts are checked only when the caller gives no device type. The else-if
        // chain reports just the first bad one, while each bad offset field is added: a wrong
        // SPACING and OFFSET_TX give ['SPACING', 'OFFSET_TX'].
        if (e.devType.isNone()) {
            if (!checkField("SPACING", e.spacing))
                failitems.emplace_back("SPACING");
            else if (!checkField("STEERING_H", e.steeringH))
                failitems.emplace_back("STEERING_H");
            else if (!checkField("STEERING_V", e.steeringV))
                failitems.emplace_back("STEERING_V");
        }
        // Offsets are always checked: the engines index them without further checks.
        for (auto [name, field] : {std::pair<const char*, const Value*>{"OFFSET_TX", &e.offsetTx},
                                   {"OFFSET_RX", &e.offsetRx}}) {
            if (!checkField(name, *field) || !checkOffsetShape(name, *field))
                failitems.emplace_back(name);
        }
        if (!failitems.empty()) {
            fail.msg = Value(fail.msgText() + ": " + py::repr(Value(std::move(failitems))));
            return Reply::of(fail);
        }
        // The conversions run before the table is touched, so a value that cannot be read as a
        // number leaves the stored kits unchanged.
        record.set(Value("SPACING"), floatList(e.spacing));
        record.set(Value("STEERING_H"), floatList(e.steeringH));
        record.set(Value("STEERING_V"), floatList(e.steeringV));
        record.set(Value("OFFSET_TX"), offsetValue(e.offsetTx));
        record.set(Value("OFFSET_RX"), offsetValue(e.offsetRx));

        std::string name = e.kitName.asStr();
        Value* stored = table_.find(Value(name));
        if (!stored) {
            if (custom == 1) {
                logger_.debug("Set new AAKit");
                // With a callback the new custom kit gets its time stamp now. Without one it keeps
                // the given name, and parse() adds a stamp if a saved kit is loaded without it.
                if (e.callback) name = computeAAKitFullName(name);
            } else {
                logger_.debug("WEB-QRN loaded official AAKit");
            }
            table_.set(Value(name), Value(std::move(record)));
        } else if (custom == 1) {
            if (!isCustom(*stored))
                return Reply::of(failure(
                    RetCode::ERROR_BF_AAKIT,
                    fmt("%s is an official AAKit and cannot become a custom one", {Value(name)})));
            if (e.newKitName.isNone()) {
                logger_.debug("Exist the same AAKit -> just update");
                // Updates the stored record in place, field by field. Only memory changes here;
                // saveAAKitFile() has to be called to write the file.
                Dict& d = stored->asDict();
                for (const auto& [k, v] : record) d.set(k, v);
            } else {
                std::string newName = computeAAKitFullName(requireText(e.newKitName));
                // Must come before renameAAKit(), which takes the new record from the table. The
                // old entry is left as it was until the new kit has been saved.
                table_.set(Value(newName), Value(std::move(record)));
                Reply r = renameAAKit(name, newName, e.callback);
                if (!r.ret.isOk()) {
                    logger_.error("Rename file failed");
                    return r;
                }
                name = newName;
            }
        } else {
            // The stored kit stays as it is, and the reply is still ok with the same name, so
            // loading an official kit again does no harm.
            logger_.warning("Duplicated official AAKit case -> skip it");
        }
        return Reply::of(RetType::ok(Value(name)));
    } catch (const std::exception&) {
        logger_.exception("exception", {}, currentErrorText());
        fail.msg = Value("exception");
        return Reply::of(fail);
    }
}

// Gives nothing when the kit may be deleted, or the reply that refuses it: the kit must be listed
// and its TYPE must be 1. A record without TYPE raises KeyError, which both callers catch. An
// empty table is loaded from disk first, through getAAKitList().
std::optional<RetType> AAKitTableManager::deletionRefusal(const Value& kitName) {
    Reply list = getAAKitList();
    bool listed = false;
    for (const auto& n : list.ret.data.asList()) listed = listed || n == kitName;
    if (!listed) return failure(RetCode::ERROR_BF_AAKIT, fmt("%s not exist in list", {kitName}));
    const Value* rec = table_.find(kitName);
    const Value* type = rec && rec->isDict() ? rec->asDict().find(Value("TYPE")) : nullptr;
    if (!type) raise(Error::Kind::KeyError, "TYPE");
    if (!(*type == Value(1)))
        return failure(RetCode::ERROR_BF_AAKIT,
                       fmt("%s must be customized AAKit for deletion", {kitName}));
    return std::nullopt;
}

// The new kit is stored first and the old one removed only after that succeeded, so a
// failed save never loses the kit.
Reply AAKitTableManager::renameAAKit(const std::string& oldName, const std::string& newName,
                                     const HostCallablePtr& callback) {
    logger_.debug("Rename AAKit -> add new one then delete old");
    try {
        // Runs before anything is saved, so an unknown or official old name does not leave a new
        // file behind.
        if (auto refusal = deletionRefusal(Value(oldName))) return Reply::of(*refusal);
    } catch (const std::exception&) {
        return Reply::of(exceptionResult(RetCode::ERROR_BF_AAKIT, "exception"));
    }
    // The list check is skipped, but the new name must already be in the table: no context is
    // passed, so the record is read from there.
    Reply saved = saveAAKitFile(Value(newName), callback, false);
    if (!saved.ret.isOk()) return saved;
    // With `check` set, the old table entry is removed as well as its file.
    return deleteAAKitInfo(Value(oldName), callback, true);
}

Reply AAKitTableManager::deleteAAKitInfo(const Value& kitName, const HostCallablePtr& callback,
                                         bool check) {
    try {
        // `check` decides two things: whether deletion may be refused, and whether the table entry
        // goes too. Without it just the file and its recorded source are removed.
        if (check)
            if (auto refusal = deletionRefusal(kitName)) return Reply::of(*refusal);
        if (callback) {
            logger_.info("Forward to deleting AAKit");
            Dict kw;
            kw.set(Value("func_name"), Value("deleteAAKitInfo"));
            kw.set(Value("kitName"), kitName);
            kw.set(Value("check"), Value(false));
            Reply r = callback->callKw(kw);
            // The entry goes only once the back end has deleted the kit.
            if (check && r.ret.isOk()) table_.erase(kitName);
            return r;
        }
        std::string name = requireText(kitName);
        if (!isSafeFileToken(name))
            return Reply::of(failure(RetCode::ERROR_BF_AAKIT,
                                     "Invalid AAKit name for a file: " + py::repr(kitName)));
        fs::path path = pathFor(name);
        // A kit read from disk is deleted where it was found, which need not be the path built
        // from its name. Example: a file AAKIT_a.csv holding a kit named b is removed when b is
        // deleted.
        if (auto src = sourceOf(name)) path = *src;
        if (::unlink(path.c_str()) != 0) {
            // errno is copied at once, because building the message may call functions that change
            // it.
            int err = errno;
            raise(Error::Kind::OSError, "[Errno " + std::to_string(err) + "] " +
                                            std::strerror(err) + ": " + py::strRepr(path.string()));
        }
        logger_.info("Deleted %s", {Value(path.string())});
        // Reached only after unlink() succeeded, so a failed delete keeps both the recorded source
        // and the table entry.
        sources_.erase(name);
        if (check) table_.erase(kitName);
        return Reply::of(RetType());
    } catch (const std::exception&) {
        return Reply::of(exceptionResult(RetCode::ERROR_BF_AAKIT, "exception"));
    }
}

Reply AAKitTableManager::saveAAKitFile(const Value& kitName, const HostCallablePtr& callback,
                                       bool check, const Value& context) {
    try {
        Value name = kitName;
        if (check) {
            // The selected kit stands in for a missing name only when `check` is set; without it a
            // missing name fails at the table lookup or in requireText().
            if (name.isNone()) {
                if (!py::truthy(selected_))
                    return Reply::of(failure(
                        RetCode::ERROR_BF_AAKIT,
                        "Fail to save, please call selectAAKit() first or assign aakit name"));
                name = selected_;
            }
            Reply list = getAAKitList();
            bool listed = false;
            for (const auto& n : list.ret.data.asList()) listed = listed || n == name;
            if (!listed)
                return Reply::of(
                    failure(RetCode::ERROR_BF_AAKIT, fmt("%s not exist in list", {name})));
        }
        // The lookup is wrapped in a lambda so that it runs only when needed: a local save with a
        // `context` works for a kit that is not in the table.
        auto tableRecord = [&]() -> Value {
            const Value* rec = table_.find(name);
            if (!rec) raise(Error::Kind::KeyError, py::str(name));
            return *rec;
        };
        if (callback) {
            logger_.info("Forward to saving AAKit");
            Dict kw;
            kw.set(Value("func_name"), Value("saveAAKitFile"));
            kw.set(Value("kitName"), name);
            kw.set(Value("check"), Value(false));
            // The forwarded call carries the whole record from the table, and the `context`
            // argument is not used on this path.
            kw.set(Value("context"), tableRecord());
            Reply r = callback->callKw(kw);
            if (!r.ret.isOk()) return r;
            return Reply::of(RetType());
        }
        std::string text = requireText(name);
        if (!isSafeFileToken(text))
            return Reply::of(failure(RetCode::ERROR_BF_AAKIT,
                                     "Invalid AAKit name for a file: " + py::repr(name)));
        fs::path path = pathFor(text);
        logger_.info("Ready to save %s", {Value(path.string())});
        Value record = context.isNone() ? tableRecord() : context;
        if (!record.isDict())
            raise(Error::Kind::TypeError, quotedType(record) + " object is not subscriptable");
        std::string content = writeKitText(text, record.asDict());
        // A file that the reader would refuse is not written at all.
        KitReadResult back = readKitText(content, path.string(), nullptr, totalCh_);
        // The name must survive the round trip too, or the kit would appear under another name at
        // the next load. The first line the reader logged becomes the reason, with its error text
        // preferred over the plain message.
        if (!back.accepted || back.name != text) {
            std::string reason = "the name does not read back";
            if (!back.log.empty())
                reason = back.log.front().trace.empty() ? back.log.front().message
                                                        : back.log.front().trace;
            return Reply::of(failure(RetCode::ERROR_BF_AAKIT,
                                     text + " cannot be saved in a loadable form: " + reason));
        }
        writeFileAtomic(path, content);
        // Recorded after the write succeeded, so a failed save leaves the earlier source in place.
        sources_[text] = path;
        return Reply::of(RetType());
    } catch (const std::exception&) {
        return Reply::of(exceptionResult(RetCode::ERROR_BF_AAKIT, "exception"));
    }
}

// Builds name, underscore, local date and time, hundredths and zone offset, as in
// "KIT_2024013112000005+0800". This is the form checkAAKitTimeFormat() accepts. tzset() is called
// because localtime_r() need not pick up a changed TZ by itself.
std::string AAKitTableManager::fullNameAt(const std::string& kitName, std::time_t seconds,
                                          int64_t microseconds) {
    ::tzset();
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char stamp[32], zone[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);
    char hundredths[4];
    // 57000 microseconds give 5 and are written as "05". The remainder keeps the value to two
    // digits, which the four-byte buffer holds with its end mark.
    std::snprintf(hundredths, sizeof hundredths, "%02d",
                  static_cast<int>((microseconds / 10000) % 100));
    return kitName + "_" + stamp + hundredths + zone;
}

std::string AAKitTableManager::computeAAKitFullName(const std::string& kitName) const {
    std::timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return fullNameAt(kitName, ts.tv_sec, ts.tv_nsec / 1000);
}

namespace {
// Reads exactly `n` ASCII digits, with no sign or blank allowed. After a false result `out` may be
// unset or hold a partial number, so it must not be used.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
}  // namespace

bool AAKitTableManager::checkAAKitTimeFormat(std::string_view timeStr) {
    // Splits at the first sign: "2024013112000005+0800" gives 16 characters before it and "0800"
    // after it. A second sign ends the zone part, and what follows it is not examined.
    std::size_t sign = timeStr.find_first_of("+-");
    if (sign == std::string_view::npos) return false;
    std::string_view first = timeStr.substr(0, sign);
    std::string_view rest = timeStr.substr(sign + 1);
    std::string_view second = rest.substr(0, rest.find_first_of("+-"));
    // The last two characters of the first piece (hundredths) are not examined.
    if (first.size() != 16) return false;
    int y, mo, d, h, mi, s;
    if (!digitsAt(first, 0, 4, y) || !digitsAt(first, 4, 2, mo) || !digitsAt(first, 6, 2, d) ||
        !digitsAt(first, 8, 2, h) || !digitsAt(first, 10, 2, mi) || !digitsAt(first, 12, 2, s))
        return false;
    // Seconds up to 61 are accepted, as in Python's %S. The month must be tested here, before it
    // is used as an index into `days`.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 61) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap years: 29 February is valid in 2024 and 2000 but not in 1900, which divides
    // by 100 and not by 400.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > days[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    int zh, zm;
    if (second.size() != 4 || !digitsAt(second, 0, 2, zh) || !digitsAt(second, 2, 2, zm))
        return false;
    return zh <= 23 && zm <= 59;
}

// Paths are stored as text so that the whole state is made of plain values; restoreState() turns
// them back into paths.
Value AAKitTableManager::state() const {
    Dict sources;
    for (const auto& [name, path] : sources_) sources.set(Value(name), Value(path.string()));
    Dict s;
    s.set(Value("table"), Value(table_));
    s.set(Value("selected"), selected_);
    s.set(Value("sources"), Value(std::move(sources)));
    return Value(std::move(s));
}

void AAKitTableManager::restoreState(const Value& state) {
    const Dict& s = state.asDict();
    const Value* table = s.find(Value("table"));
    const Value* selected = s.find(Value("selected"));
    const Value* sources = s.find(Value("sources"));
    if (!table || !selected || !sources)
        throw Error(Error::Kind::ValueError, "a kit state holds table, selected and sources");
    // The source map is built in full before any member is assigned, so an entry of the wrong type
    // raises while the manager still holds its old state.
    std::unordered_map<std::string, fs::path> files;
    for (const auto& [name, path] : sources->asDict())
        files[name.asStr()] = utils::fsPath(path.asStr());
    table_ = table->asDict();
    selected_ = *selected;
    sources_ = std::move(files);
}

}  // namespace qrn::tables

// Channel control of the beamformer box: board/channel numbers to store indices, the raw
// configuration writer, the gain range checks, channel gain and phase, IC gain, channel
// switches and raw steps.
//
// Requests are built on a copy of the mode's user store and committed only after every
// check passed; when the device refuses, both stores go back to what they held before the
// call, so the stores always describe what the device was last told successfully.
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "db/table_db.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/calibration_manager.h"
#include "tables/calibration_modes.h"

namespace qrn::devices {

namespace {

// ---- store access (bounds-checked: a bad index raises, never reads outside) ----------------

Value& slot(Value& v, const std::string& key) {
    return item(v, Value(key));
}
Value& slot(Value& v, int64_t i) {
    return item(v, Value(i));
}
// The part of a mode's store that a polarisation key addresses.
Value& part(Value& modeEntry, const std::string& key) {
    // A device with one polarisation has no polarisation level in its stores and uses the key
    // "NONE", which leads back to the mode entry itself. The callers can therefore walk on to GAIN
    // or PHASE in the same way for both store shapes.
    return key == "NONE" ? modeEntry : slot(modeEntry, key);
}

// ---- arguments -----------------------------------------------------------------------------

RetType refuse(const Logger& log, RetCode code, const std::string& msg) {
    // The text goes in as an argument of "%s" and not as the format, because it can hold caller
    // values with percent signs in them. The log and the returned result carry the same words.
    log.error("%s", {Value(msg)});
    return RetType::fail(code, msg);
}

void requireNumber(const Value& v, const char* name) {
    pytext::requireReal(v, name);
}
// Whatever is not a float passes, None included, and setIcChannelGain relies on that when no
// common gain was given. Run requireNumber first wherever a value has to be a number.
bool finite(const Value& v) {
    return !v.isFloat() || std::isfinite(v.asFloat());
}
// The reference returned points into v, so v has to outlive its use.
const List& requireList(const Value& v, const char* name) {
    if (!v.isList()) pytext::wrongType(name, "a list", v);
    return v.asList();
}

// The member of a polarisation named by the stores.
Value polarByName(const std::string& name) {
    // The name has to be one of the enumeration's own, since the lookup result is dereferenced
    // without a test.
    const EnumInfo* info = enumInfoOf(Polarization{});
    return Value(EnumMember{info, *info->valueOf(name)});
}

// How a mode reads in messages: its name, or the name of the RF mode of that value.
std::string modeText(const Value& mode) {
    // The order matters: an enumeration member keeps its own name, a plain integer is read as an
    // RFMode value, and what neither lookup can name is printed as it stands.
    if (auto name = nameOfMember(mode)) return *name;
    if (mode.isInt() || mode.isBool())
        if (auto n = enumInfoOf(RFMode{})->memberName(mode.asInt())) return std::string(*n);
    return py::str(mode);
}

// The method name serves only the error raised when no calibration manager is set, so that error
// tells which call was wanted.
tables::CalibrationTableManager& cali(Wavix& w, const char* method) {
    if (!w.caliMgt) pytext::noneHasNo(method);
    return *w.caliMgt;
}

// The value of one polarisation where the table keeps one per polarisation.
Value forPolar(const Wavix& w, Value v, const Value& polar) {
    // With several polarisations the polar argument has to name a single one, as its name is the
    // key looked up. With one polarisation it is not looked at, so None is fine there.
    return w.numPolarization > 1 ? slot(v, polarName(polar)) : v;
}

// A gain in dB after a common gain was added: int + int stays int, as the host adds.
Value addGain(const Value& a, const Value& b) {
    // 3 + 2 stays the integer 5, while 3 + 0.5 gives 3.5. Two integers whose sum does not fit 64
    // bits fall through to the floating-point sum instead of overflowing.
    int64_t sum = 0;
    if (!a.isFloat() && !b.isFloat() && !__builtin_add_overflow(a.asInt(), b.asInt(), &sum))
        return Value(sum);
    return Value(a.asFloat() + b.asFloat());
}
// round(x, 1): an int stays an int.
Value roundTenth(const Value& v) {
    return v.isFloat() ? Value(py::round(v.asFloat(), 1)) : Value(v.asInt());
}
bool onHalfDbGrid(const Value& v) {
    double twice = v.asFloat() * 2;
    return std::floor(twice) == twice;
}

// The decimal text of n + 1, as the host's unbounded integers give it at the top too.
std::string plusOneText(int64_t n) {
    // The signed sum would overflow for the largest int64_t, so non-negative numbers are added as
    // unsigned. Negative ones take the signed path, where -1 gives "0".
    return n < 0 ? std::to_string(n + 1) : std::to_string(static_cast<uint64_t>(n) + 1);
}

std::string fmt1(const Value& v) {
    return py::percentFormat("%1.1f", {v});
}

// ICs on the chains before `chain`: the device-wide index of an IC is this plus its index.
int64_t icsBefore(const Wavix& w, int64_t chain) {
    // With 4 ICs on the first chain and 2 on the second, chain index 1 gives 4. An index past the
    // last chain gives the total, and a negative one gives 0.
    int64_t n = 0;
    for (int64_t c = 0; c < chain && c < static_cast<int64_t>(w.chainIcMap.size()); ++c)
        n += w.chainIcMap[static_cast<std::size_t>(c)];
    return n;
}
int64_t icsOnChains(const Wavix& w) {
    return icsBefore(w, static_cast<int64_t>(w.chainIcMap.size()));
}

// Public operations address only what the device has: board -1 (the whole device) or 1 to
// the number of boards, a channel within the device or the board, on an IC of the chains.
std::optional<RetType> badAddress(const Wavix& w, int64_t board, int64_t channel) {
    // An empty result means the address is good. Channel 0 is refused here, so operations that
    // give it a meaning of their own have to branch off before calling this.
    const int64_t perBoard = w.numIcPerBoard * w.numChannelPerIc;
    if (board != -1 && (board < 1 || board > w.numBoard))
        return refuse(w.logger(), RetCode::ERROR_INVALID_PARAMETER,
                      "Invalid board: " + std::to_string(board) + ", expected -1 or 1 to " +
                          std::to_string(w.numBoard));
    // Channels count through the whole device for board -1 and start again at 1 on each board
    // otherwise. With 4 ICs of 4 channels per board, channel 3 of board 2 is the zero-based
    // channel 18 and sits on IC index 4, so the chains must hold at least 5 ICs.
    const int64_t limit = board == -1 ? w.numBoard * perBoard : perBoard;
    // Past the range test the full channel number cannot overflow.
    if (channel < 1 || channel > limit || w.numChannelPerIc < 1 ||
        ((board == -1 ? 0 : (board - 1) * perBoard) + channel - 1) / w.numChannelPerIc >=
            icsOnChains(w))
        return refuse(w.logger(), RetCode::ERROR_INVALID_PARAMETER,
                      "Invalid channel: " + std::to_string(channel) + ", expected 1 to " +
                          std::to_string(limit));
    return std::nullopt;
}
// Board 0, where allowed, is every board: all of them must be on the chains.
std::optional<RetType> badBoard(const Wavix& w, int64_t board, int64_t lowest) {
    // The chains must reach up to the last IC of the highest board addressed: board 2 with 4 ICs
    // per board needs 8 of them. The argument lowest decides whether 0, meaning every board, is
    // open to the caller.
    const int64_t last = board == 0 ? w.numBoard : board;
    if (board >= lowest && board <= w.numBoard && last * w.numIcPerBoard <= icsOnChains(w))
        return std::nullopt;
    return refuse(w.logger(), RetCode::ERROR_INVALID_PARAMETER,
                  "Invalid board: " + std::to_string(board) + ", expected " +
                      std::to_string(lowest) + " to " + std::to_string(w.numBoard));
}

// A stored mode the stores have no entry for (STANDBY, SLEEP) cannot be configured.
std::optional<RetType> unsupportedMode(const Wavix& w, const std::string& name,
                                       const std::string& what) {
    // STANDBY is refused even if the stores have an entry for it. Any other mode needs an entry in
    // both stores, since the writers index the mode without creating it.
    if (name != "STANDBY" && w.uiConfig.isDict() && w.uiConfig.asDict().contains(Value(name)) &&
        w.devConfig.isDict() && w.devConfig.asDict().contains(Value(name)))
        return std::nullopt;
    return refuse(w.logger(), RetCode::ERROR_METHOD_NOT_SUPPORT,
                  name + " mode not support to assign " + what);
}

}  // namespace

// ---- index mapping -------------------------------------------------------------------------

std::tuple<int64_t, int64_t, int64_t> Wavix::convertChainICCh(int64_t channel,
                                                              int64_t board) const {
    // An integer division by zero is undefined in C++, so the case is raised as an error before
    // the divisions below.
    if (numChannelPerIc < 1)
        raise(Error::Kind::ZeroDivisionError, "integer division or modulo by zero");
    int64_t total = 0, perBoard = 0, full = 0;
    if (__builtin_mul_overflow(numIcPerBoard, numChannelPerIc, &perBoard) ||
        __builtin_mul_overflow(numBoard, perBoard, &total))
        raise(Error::Kind::OverflowError, "layout too large");
    // A number past the end of the device is wrapped with a warning and not refused: with 32
    // channels in total, 33 becomes 1. The limit is the device total even when a board is given.
    if (total > 0 && channel > total) {
        int64_t reduced = py::floorMod(channel, total);
        logger_.warning("Assign WRONG channel: %d -> mod it -> %d",
                        {Value(channel), Value(reduced)});
        channel = reduced;
    }
    // Here the number becomes a one-based channel of the whole device. With 4 ICs of 4 channels
    // per board, channel 5 of board 2 is 16 + 5 = 21, which gives device-wide IC 20 / 4 = 5 and
    // channel index 0.
    if (board == -1) {
        full = channel;
    } else if (__builtin_sub_overflow(board, 1, &full) ||
               __builtin_mul_overflow(full, perBoard, &full) ||
               __builtin_add_overflow(full, channel, &full)) {
        raise(Error::Kind::OverflowError, "channel number too large");
    }
    // (full - 1) / channels, truncated toward zero: a full channel 0 lands on IC 0.
    const int64_t globalIc = full == std::numeric_limits<int64_t>::min()
                                 ? full / numChannelPerIc
                                 : (full - 1) / numChannelPerIc;
    // The running sum finds the chain whose ICs include globalIc. With chains of 4 and 4 ICs, IC 5
    // is not below 4 but is below 8, so it is chain 1, IC 5 - 4 = 1. If no chain reaches that far
    // both indices stay 0, so the caller has to check the range first, as badAddress does.
    int64_t chainIdx = 0, icIdx = 0, sum = 0;
    for (std::size_t i = 0; i < chainIcMap.size(); ++i) {
        sum += chainIcMap[i];
        if (globalIc < sum) {
            chainIdx = static_cast<int64_t>(i);
            icIdx = globalIc - (sum - chainIcMap[i]);
            break;
        }
    }
    // The smallest int64_t is handled apart because taking 1 from it would overflow. The floored
    // modulo keeps the channel index from going negative when full - 1 is.
    const int64_t chIdx = full == std::numeric_limits<int64_t>::min()
                              ? py::floorMod(full, numChannelPerIc)
                              : py::floorMod(full - 1, numChannelPerIc);
    logger_.debug("BoardCh->ChainICCh: board:%d, ch:%d -> chain:%d, ic:%d, ch:%d for FW",
                  {Value(board), Value(channel), Value(chainIdx), Value(icIdx), Value(chIdx)});
    return {chainIdx, icIdx, chIdx};
}

// Maps a one-based board number to the chain and IC position of the last IC that belongs to it.
// With one IC per board and chains of 2 and 2, board 3 has device-wide index 2 and gives chain 1,
// IC 0. Numbers have to start at 1, and a board beyond the chains gives 0 and 0, so
// setIcChannelGain runs badBoard first.
std::pair<int64_t, int64_t> Wavix::convertBoard(int64_t board) const {
    int64_t globalIc = 0;
    if (__builtin_mul_overflow(board, numIcPerBoard, &globalIc) ||
        __builtin_sub_overflow(globalIc, 1, &globalIc))
        raise(Error::Kind::OverflowError, "board number too large");
    int64_t sum = 0;
    for (std::size_t i = 0; i < chainIcMap.size(); ++i) {
        sum += chainIcMap[i];
        if (globalIc < sum) return {static_cast<int64_t>(i), globalIc - (sum - chainIcMap[i])};
    }
    return {0, 0};
}

// ---- the configuration writer ----------------------------------------------------------------

RetType Wavix::setDevConfig(int64_t board, int64_t channel, ChField field, const Value& value) {
    // The member name of the field is also its key in the stores, so renaming a ChField member
    // changes which entry is written.
    const std::string f(*enumInfoOf(ChField{})->memberName(static_cast<int64_t>(field)));
    // The common arm belongs to an IC: channel 0 names the board's first IC.
    const bool com = field == ChField::COM_STEP;
    auto [chain, ic, ch] = convertChainICCh(com && channel == 0 ? 1 : channel, board);
    // The writer addresses [mode][field] without a polarisation level, so a store of two
    // polarisations has no place for the value whatever the mode. Refused before the mode
    // query, which an edition may answer in another shape (the slot tile: per slot).
    if (numPolarization > 1)
        return refuse(logger_, RetCode::ERROR_METHOD_NOT_SUPPORT,
                      "Dual polarity device not support to assign channel config");
    // The value goes into the entry of the mode the device reports, and a failed query ends the
    // call before any store is touched.
    RetType r = getRFMode();
    if (!r.isOk()) return r;
    const std::string m = memberNameOf(r.data);
    if (auto refusal = unsupportedMode(*this, m, "channel config")) return *refusal;
    // Every field holds integers; nothing else may reach the chain command.
    const Value iv(pytext::toInt(value, "value"));
    // Taken before the first write. The catch block uses them when a write throws, and the undo
    // step uses them when the device refuses.
    const Value oldUi = uiConfig, oldDev = devConfig;
    std::vector<int64_t> chains{chain};
    try {
        // A structured binding cannot be captured by a lambda in C++17, hence the explicit copies.
        // The path is mode, field, chain, IC, channel.
        auto cell = [&, chain = chain, ic = ic, ch = ch](Value& store) -> Value& {
            return slot(slot(slot(slot(slot(store, m), f), chain), ic), ch);
        };
        // The common arm has one value per IC, so its path ends one level earlier than that of the
        // channel fields.
        if (com) {
            // A raw step is a device step: the user store keeps its dB value.
            slot(slot(slot(slot(devConfig, m), f), chain), ic) = iv;
            logger_.debug("Set device config['%s']['%s'][%d][%d] = %s",
                          {Value(m), Value(f), Value(chain), Value(ic), value});
        } else if (field == ChField::DISABLE && channel == 0) {
            // For a switch with channel 0 the position worked out above is dropped and the board
            // number plays no part: each channel of each chain is written, and each chain is put
            // on the list to be sent.
            chains.clear();
            for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
                chains.push_back(static_cast<int64_t>(c));
                for (int64_t i = 0; i < chainIcMap[c]; ++i)
                    for (int64_t k = 0; k < numChannelPerIc; ++k)
                        for (Value* store : {&uiConfig, &devConfig})
                            slot(slot(slot(slot(slot(*store, m), f), static_cast<int64_t>(c)), i),
                                 k) = iv;
            }
            logger_.debug("Set all ui/device config['%s']['%s'] = %s", {Value(m), Value(f), value});
        } else if (field == ChField::DISABLE) {
            // A switch means the same in both stores, so both get it, unlike the raw gain and
            // phase steps of the next branch.
            cell(uiConfig) = iv;
            cell(devConfig) = iv;
            logger_.debug("Set ui/device config['%s']['%s'][%d][%d][%d] = %s",
                          {Value(m), Value(f), Value(chain), Value(ic), Value(ch), value});
        } else {
            // A raw step changes only the device store. The user store goes on holding the earlier
            // gain in dB and phase in degrees, so the two stores can differ for this channel
            // afterwards.
            cell(devConfig) = iv;
            logger_.debug("Set device config['%s']['%s'][%d][%d][%d] = %s",
                          {Value(m), Value(f), Value(chain), Value(ic), Value(ch), value});
        }
    } catch (...) {
        // An index error can come in the middle of the loop over the channels, when some cells
        // already hold the new value. Putting both stores back keeps a failed call from leaving
        // half of its work behind.
        uiConfig = oldUi;
        devConfig = oldDev;
        throw;
    }
    const Value icMode = getICRFMode();
    // The device did not take it: the stores keep describing what it holds.
    return undoUnlessTaken(
        [&] {
            // Each pass overwrites the result, so the loop has to stop at the first refusal: a
            // later chain that succeeds would hide it, and the undo step would not run.
            RetType sent;
            for (int64_t c : chains) {
                sent = setChainConfig(icMode, c);
                if (!sent.isOk()) break;
            }
            return sent;
        },
        [&] {
            uiConfig = oldUi;
            devConfig = oldDev;
        });
}

// ---- range checks ---------------------------------------------------------------------------

RetType Wavix::checkDR(const Value& mode, const Value& gain, const Value& polar) {
    // The tests run from type to finite to range to grid. The finite test has to come before the
    // comparisons, since NaN is neither below the minimum nor above the maximum and would slip
    // through both.
    requireNumber(gain, "gain");
    if (!finite(gain))
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      "Gain:" + py::str(gain) + " is not a number");
    RetType dr = cali(*this, "getDR").getDR(tableMode(mode, true));
    if (!dr.isOk()) return dr;
    // The lookup can succeed and still bring no range. That counts as a refusal here, with the
    // table's own text if it gave one.
    if (dr.data.isNone())
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      dr.msg.isStr() ? dr.msg.asStr() : "No DR for " + modeText(mode) + " mode");
    // Without a polarisation the list holds a single name that serves only the message, because
    // the range is then dr.data itself and not an entry below it.
    std::vector<std::string> names;
    if (polar.isNone()) {
        names.push_back("HORIZON");
    } else {
        // The polarisation is taken as a bit mask, so a combined one puts several names on the
        // list and the gain has to fit the range of each.
        const int64_t p = polarValue(polar);
        for (const char* n : tables::kPolarNames)
            if (p & *enumInfoOf(Polarization{})->valueOf(n)) names.push_back(n);
    }
    const double g = gain.asFloat();
    for (const std::string& p : names) {
        // Both ends belong to the range. With 5 to 20.5 the gain 20.5 passes, 21 is over the
        // maximum, and 10.3 gets through here but fails the half-dB test after the loop.
        Value rng = polar.isNone() ? dr.data : slot(dr.data, p);
        const Value lo = slot(rng, 0), hi = slot(rng, 1);
        if (g < lo.asFloat())
            return refuse(logger_, RetCode::ERROR_BF_GAIN,
                          "[" + p + "] Gain:" + fmt1(gain) + " < Min DR:" + fmt1(lo));
        if (g > hi.asFloat())
            return refuse(logger_, RetCode::ERROR_BF_GAIN,
                          "[" + p + "] Gain:" + fmt1(gain) + " > Max DR:" + fmt1(hi));
    }
    if (!onHalfDbGrid(gain))
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      "Gain:" + fmt1(gain) + " must be multiples of 0.5 db!");
    return RetType();
}

// Tests one common gain against the range the calibration table holds for that board, both ends
// included, and then against the half-dB grid. The index counts from 0 while messages count boards
// from 1. A table error thrown by the lookup is not caught here; checkIcChannelGain does that for
// its own calls.
RetType Wavix::checkCommonGain(const Value& mode, int64_t boardIdx, const Value& userComGain,
                               const Value& polar) {
    requireNumber(userComGain, "user_com_gain");
    const std::string board = "Board_" + plusOneText(boardIdx) + ": common_gain:";
    if (!finite(userComGain))
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      board + py::str(userComGain) + " is not a number");
    Value com = forPolar(
        *this, cali(*this, "_getBoardCOMDR").getBoardCOMDR(tableMode(mode, true), boardIdx), polar);
    const double g = userComGain.asFloat();
    if (g < slot(com, 0).asFloat() || g > slot(com, 1).asFloat())
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      board + fmt1(userComGain) + " not in range(" + py::repr(com) + ")!");
    if (!onHalfDbGrid(userComGain))
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      board + fmt1(userComGain) + " must be multiples of 0.5 db!");
    return RetType();
}

// Has two readings of the gains. With a common gain they are offsets on top of it, and each must
// lie between 0 and the limit. Without one they are full gains, and only their spread is tested.
// With a limit of 15, gains of 10 and 20 pass without a common gain because they differ by 10, but
// with one the 20 is refused.
RetType Wavix::checkELEDR(const Value& eleLimit, const Value& gain, const Value& comGain) {
    const List& gains = requireList(gain, "gain");
    requireNumber(eleLimit, "ele_limit");
    // An empty list has no lowest or highest value, and the pointers below would stay null when
    // they are read.
    if (gains.empty())
        return refuse(logger_, RetCode::ERROR_BF_GAIN, "CheckELEDR: no channel gain given");
    const Value* lo = nullptr;
    const Value* hi = nullptr;
    for (const Value& g : gains) {
        requireNumber(g, "a channel gain");
        if (!finite(g))
            return refuse(logger_, RetCode::ERROR_BF_GAIN,
                          "CheckELEDR: " + py::str(g) + " is not a number");
        // The pointers refer to elements of the caller's list, so the messages can print the
        // values as they were given.
        if (!lo || g.asFloat() < lo->asFloat()) lo = &g;
        if (!hi || g.asFloat() > hi->asFloat()) hi = &g;
    }
    const double limit = eleLimit.asFloat();
    if (!comGain.isNone()) {
        if (lo->asFloat() < 0)
            return refuse(logger_, RetCode::ERROR_BF_GAIN,
                          "CheckELEDR: " + fmt1(*lo) + " lower than 0");
        if (hi->asFloat() > limit)
            return refuse(logger_, RetCode::ERROR_BF_GAIN,
                          "CheckELEDR: " + fmt1(*hi) + " exceed the max limit: " + fmt1(eleLimit));
    }
    // After the common-gain tests this cannot fail any more, as two values within 0 and the limit
    // differ by no more than the limit. It matters for gains given without a common gain.
    if (hi->asFloat() - lo->asFloat() > limit)
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      "CheckELEDR: Difference of ELE gains: " + py::repr(gain) +
                          " are over the range: " + fmt1(eleLimit));
    return RetType();
}

// Tests the gains of one IC together: the common gain if there is one, then the offsets or the
// spread, and, without a common gain, each full gain against the reachable range. On success the
// result carries the gains back as its data.
RetType Wavix::checkIcChannelGain(const Value& mode, int64_t boardIdx, const Value& gain,
                                  const Value& userComGain, const Value& polar) {
    // The name set here is read again through utils::funcName when the message for a gain out of
    // range is built.
    utils::setFuncName("CheckGainRange");
    requireList(gain, "gain");
    try {
        if (!userComGain.isNone()) {
            RetType r = checkCommonGain(mode, boardIdx, userComGain, polar);
            if (!r.isOk()) return r;
        }
        const tables::ModeArg m = tableMode(mode, true);
        const Value ele =
            forPolar(*this, cali(*this, "_getBoardELEDR").getBoardELEDR(m, boardIdx), polar);
        RetType r = checkELEDR(ele, gain, userComGain);
        if (!r.isOk()) return r;
        // Full gains must be reachable as common gain plus element gain. With a common range of 5
        // to 20 and an element limit of 7.5, the values 5 to 27.5 pass and 28 or 4.5 is refused.
        // With a common gain given this is already covered, because both parts were tested on
        // their own.
        if (userComGain.isNone()) {
            Value com =
                forPolar(*this, cali(*this, "_getBoardCOMDR").getBoardCOMDR(m, boardIdx), polar);
            const Value comMin = slot(com, 0);
            const Value maxGain = addGain(slot(com, 1), ele);
            for (const Value& g : gain.items()) {
                std::string bound;
                if (g.asFloat() > maxGain.asFloat()) {
                    bound = " > max gain(" + fmt1(maxGain);
                } else if (g.asFloat() < comMin.asFloat()) {
                    bound = " < min gain(" + fmt1(comMin);
                } else {
                    continue;
                }
                return refuse(logger_, RetCode::ERROR_BF_GAIN,
                              utils::funcName() + ": " + py::percentFormat("%f", {g}) + bound +
                                  ") in " + modeText(mode) + " mode");
            }
        }
        return RetType::ok(gain);
    } catch (const db::TableDBError& e) {
        // A table lookup that fails throws an error with a result inside, and the caller gets that
        // result like an ordinary refusal. Other kinds of error leave the method as exceptions.
        logger_.error("Exception: %s", {Value(e.ret().str())});
        return e.ret();
    }
}

// ---- gain and phase ----------------------------------------------------------------------------

std::variant<Wavix::ChannelParam, RetType> Wavix::setChannelParam(const Value& polar) {
    // Gathers what the gain and phase setters need before they touch a store: the mode for the
    // tables, the IC mode for the device, its name as the store key, and the polarisation keys to
    // write. The result is either this set or the refusal to hand on.
    RetType r = getRFMode();
    if (!r.isOk()) return r;
    ChannelParam p;
    p.mode = r.data;
    p.icMode = getICRFMode(p.mode);
    p.modeName = memberNameOf(p.icMode);
    if (auto refusal = unsupportedMode(*this, p.modeName, "gain/phase")) return *refusal;
    // The keys follow the order of kPolarNames and not the order of the request, and that fixes
    // which part of a flat list goes to which polarisation. A device with one polarisation ignores
    // the argument and leaves p.polar as None.
    if (numPolarization > 1) {
        const int64_t v = polarValue(polar);
        p.polar = Value(EnumMember{enumInfoOf(Polarization{}), v});
        for (const char* n : tables::kPolarNames)
            if (v & *enumInfoOf(Polarization{})->valueOf(n)) p.keys.push_back(n);
    } else {
        p.keys.push_back("NONE");
    }
    return p;
}

namespace {

// The polarisation an IC test gets for a key of the mapping.
Value testPolar(const Wavix::ChannelParam& p, const std::string& key) {
    // A combined request is tested one polarisation at a time, so the test gets the member of this
    // key and not the whole mask in p.polar.
    return p.polar.isNone() ? Value() : polarByName(key);
}

// Hands the committed store to the engine; a refusal puts both stores back.
RetType applyStores(Wavix& w, const Wavix::ChannelParam& p, Value work, bool applySetting) {
    // Both stores are kept, since the undo step puts back both although only the user store is
    // written here.
    const Value oldUi = w.uiConfig, oldDev = w.devConfig;
    slot(w.uiConfig, p.modeName) = std::move(work);
    // Without applySetting, or under custom calibration, the values stay in the user store and the
    // device is not contacted. There is then no refusal to undo.
    if (!applySetting || w.isCustomCalibration) return RetType();
    return undoUnlessTaken([&] { return w.setDeviceControl(p.icMode); },
                           [&] {
                               w.uiConfig = oldUi;
                               w.devConfig = oldDev;
                           });
}

}  // namespace

// A channel number sets one channel from two plain values. Channel 0 sets every channel from two
// flat lists, and the board number is then not used. The writes go to a working copy, so a return
// before applyStores leaves the user store as it was.
RetType Wavix::setChannelGainPhase(int64_t channel, const Value& gainDb, const Value& phaseDeg,
                                   const Value& polar, int64_t board, bool applySetting) {
    // Checked before anything else, so a refused request changes nothing.
    auto badValue = [&](const Value& gain, const Value& phase) -> std::optional<RetType> {
        // The two kinds of bad input end differently: a value that is no number fails the
        // requireNumber check, while infinity or NaN gives an ordinary refusal with the code for
        // gain or for phase.
        requireNumber(gain, "gain_db");
        requireNumber(phase, "phase_deg");
        if (!finite(gain))
            return refuse(logger_, RetCode::ERROR_BF_GAIN, "Invalid gain: " + py::str(gain));
        if (!finite(phase))
            return refuse(logger_, RetCode::ERROR_BF_PHASE, "Invalid phase: " + py::str(phase));
        return std::nullopt;
    };
    if (channel != 0) {
        if (auto refusal = badAddress(*this, board, channel)) return *refusal;
        if (auto refusal = badValue(gainDb, phaseDeg)) return *refusal;
    } else {
        requireList(gainDb, "gain_db");
        requireList(phaseDeg, "phase_deg");
    }
    // p is a reference into prep, so prep has to stay alive until the end of the method.
    auto prep = setChannelParam(polar);
    if (auto* failed = std::get_if<RetType>(&prep)) return *failed;
    const ChannelParam& p = std::get<ChannelParam>(prep);
    Value work = slot(uiConfig, p.modeName);
    // Without calibration there are no limits to test; the values wait in the store.
    auto test = [&](int64_t chain, int64_t ic, const std::string& key) {
        // The test reads the gains out of the working copy, so it has to run after the write. It
        // takes the whole IC because the spread rule binds its channels together: with a limit of
        // 7.5 and the others at 10, setting one channel to 18 is refused even if 18 alone is in
        // range.
        if (isCustomCalibration) return RetType::ok();
        return checkIcChannelGain(p.mode, icsBefore(*this, chain) + ic,
                                  slot(slot(slot(part(work, key), "GAIN"), chain), ic), Value(),
                                  testPolar(p, key));
    };
    if (channel != 0) {
        auto [c, i, k] = convertChainICCh(channel, board);
        for (const std::string& key : p.keys) {
            Value& sub = part(work, key);
            slot(slot(slot(slot(sub, "GAIN"), c), i), k) = gainDb;
            slot(slot(slot(slot(sub, "PHASE"), c), i), k) = phaseDeg;
            RetType t = test(c, i, key);
            if (!t.isOk()) return t;
            logger_.debug(
                "Set Channel GainPhase into config['%s']['GAIN'/'PHASE'][%d][%d][%d] = %2.2f/%d",
                {Value(p.modeName), Value(c), Value(i), Value(k), gainDb, phaseDeg});
        }
    } else {
        const List& gains = gainDb.asList();
        const List& phases = phaseDeg.asList();
        // One value is needed per channel and per polarisation key: two chains of 4 ICs with 4
        // channels need 32 values, and two polarisations need 64.
        std::size_t need = 0;
        for (int64_t n : chainIcMap) need += static_cast<std::size_t>(n * numChannelPerIc);
        need *= p.keys.size();
        // The lists are read, never emptied; values past those needed are not used.
        if (gains.size() < need || phases.size() < need)
            return refuse(logger_, RetCode::ERROR_INVALID_PARAMETER,
                          "The length of gain/phase list should be at least " +
                              std::to_string(need) + " not " +
                              std::to_string(std::min(gains.size(), phases.size())));
        // The values are looked at before the first write, and those past the needed count are not
        // examined.
        for (std::size_t n = 0; n < need; ++n)
            if (auto refusal = badValue(gains[n], phases[n])) return *refusal;
        // The position runs on through the keys, then chains, ICs and channels, and is not reset
        // between them. With 32 channels and two polarisations, element 32 is the first channel of
        // the second one.
        std::size_t pos = 0;
        for (const std::string& key : p.keys) {
            for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
                const auto C = static_cast<int64_t>(c);
                for (int64_t i = 0; i < chainIcMap[c]; ++i) {
                    for (int64_t k = 0; k < numChannelPerIc; ++k, ++pos) {
                        Value& sub = part(work, key);
                        slot(slot(slot(slot(sub, "GAIN"), C), i), k) = gains[pos];
                        slot(slot(slot(slot(sub, "PHASE"), C), i), k) = phases[pos];
                    }
                    // Tested only once the IC is complete. A test after each channel would measure
                    // new gains against old ones of the same IC and could refuse a list that is
                    // good as a whole.
                    RetType t = test(C, i, key);
                    if (!t.isOk()) {
                        logger_.error("Set All Channel GainPhase failed: %s",
                                      {slot(slot(slot(part(work, key), "GAIN"), C), i)});
                        return t;
                    }
                }
            }
            Value& sub = part(work, key);
            logger_.debug("Set ALL Channel GainPhase into config['%s']['GAIN'/'PHASE'] = %s/%s",
                          {Value(p.modeName), slot(sub, "GAIN"), slot(sub, "PHASE")});
        }
    }
    return applyStores(*this, p, std::move(work), applySetting);
}

// For one board the gains are a flat list with one value per channel and the common gain is a
// number. For board 0 there is one such list per board and the common gain, if given, is a list
// too. What is stored is the sum of channel and common gain, while the limits are tested on the
// two parts before they are added.
RetType Wavix::setIcChannelGain(int64_t board, const Value& chGain, const Value& commonGain,
                                const Value& polar, bool applySetting) {
    const List& rows = requireList(chGain, "ch_gain");
    if (auto refusal = badBoard(*this, board, 0)) return *refusal;
    auto prep = setChannelParam(polar);
    if (auto* failed = std::get_if<RetType>(&prep)) return *failed;
    const ChannelParam& p = std::get<ChannelParam>(prep);
    const std::string rfName = modeText(p.mode);
    auto lengthRefusal = [&](const char* what, int64_t want, std::size_t got) {
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      std::string("The length of ") + what + " list should be " +
                          std::to_string(want) + " not " + std::to_string(got));
    };
    auto test = [&](int64_t boardIdx, const Value& gains, const Value& com,
                    const std::string& key) {
        // The types are tested in both calibration cases, because the additions further down read
        // the values as numbers.
        for (const Value& g : requireList(gains, "ch_gain")) requireNumber(g, "a channel gain");
        if (!com.isNone()) requireNumber(com, "common_gain");
        if (isCustomCalibration) {
            // No limits without calibration; values that are no numbers still never pass.
            for (const Value& g : gains.items())
                if (!finite(g))
                    return refuse(logger_, RetCode::ERROR_BF_GAIN, "Invalid gain: " + py::str(g));
            if (!finite(com))
                return refuse(logger_, RetCode::ERROR_BF_GAIN, "Invalid gain: " + py::str(com));
            return RetType::ok(gains);
        }
        // The common gain goes along as its own argument, which makes the test treat the channel
        // gains as offsets between 0 and the element limit.
        return checkIcChannelGain(p.mode, boardIdx, gains, com, testPolar(p, key));
    };
    auto withCommon = [](const Value& gains, const Value& com) {
        // The channel gains 0 and 1.5 with a common gain of 10 become 10 and 11.5. Without a
        // common gain they are taken as full gains and stay as they are.
        if (com.isNone()) return gains;
        List out;
        for (const Value& g : gains.items()) out.push_back(addGain(g, com));
        return Value(std::move(out));
    };
    Value work = slot(uiConfig, p.modeName);
    // Expects at least numChannelPerIc values, which the length tests guarantee before it is
    // called. A shorter list would throw from at().
    auto store = [&](const std::string& key, int64_t c, int64_t i, const Value& values) {
        Value& ic = slot(slot(slot(part(work, key), "GAIN"), c), i);
        const List& v = values.asList();
        for (int64_t k = 0; k < numChannelPerIc; ++k)
            slot(ic, k) = v.at(static_cast<std::size_t>(k));
    };
    if (board == 0) {
        if (!commonGain.isNone() && !commonGain.isList())
            return refuse(logger_, RetCode::ERROR_BF_GAIN,
                          "Invalid common_gain type! Please pass list type for all boards.");
        // The number of rows must match the boards exactly, while a common gain list may be longer
        // and its surplus is not used.
        if (static_cast<int64_t>(rows.size()) != numBoard)
            return lengthRefusal("board", numBoard, rows.size());
        if (commonGain.isList() && static_cast<int64_t>(commonGain.asList().size()) < numBoard)
            return lengthRefusal("common gain", numBoard, commonGain.asList().size());
        for (const std::string& key : p.keys) {
            List stored;
            for (int64_t b = 0; b < numBoard; ++b) {
                auto [c, i] = convertBoard(b + 1);
                const Value& row = rows[static_cast<std::size_t>(b)];
                // A row that is not a list skips this length test and is caught by requireList
                // inside the test below.
                if (row.isList() && static_cast<int64_t>(row.asList().size()) != numChannelPerIc)
                    return lengthRefusal("channel gain", numChannelPerIc, row.asList().size());
                // An entry of None in the common gain list means that this board has no common
                // gain, so its row is tested and stored as full gains.
                const Value com = commonGain.isList()
                                      ? commonGain.asList()[static_cast<std::size_t>(b)]
                                      : Value();
                // A refusal at a later board drops the whole request, since the earlier boards
                // were written to the working copy only.
                RetType t = test(b, row, com, key);
                if (!t.isOk()) {
                    logger_.error("Set All IC Gain failed: %s", {row});
                    return t;
                }
                Value values = row;
                if (!com.isNone()) {
                    logger_.debug("%d:Ori   channel gain: %s + %f", {Value(i), row, com});
                    // With calibration the common gain has passed the half-dB test, so rounding to
                    // tenths leaves it as it is. Under custom calibration no grid applies, and a
                    // common gain of 10.26 is added as 10.3.
                    values = withCommon(row, roundTenth(com));
                    logger_.debug("%d:Final channel gain: %s", {Value(i), values});
                }
                store(key, c, i, values);
                stored.push_back(values);
            }
            logger_.debug("Set All IC Gain: %s", {Value(std::move(stored))});
        }
    } else {
        if (static_cast<int64_t>(rows.size()) != numChannelPerIc)
            return lengthRefusal("channel gain", numChannelPerIc, rows.size());
        if (!commonGain.isNone()) requireNumber(commonGain, "common_gain");
        auto [c, i] = convertBoard(board);
        for (const std::string& key : p.keys) {
            // convertBoard takes the board number from 1, while the range tests take an index from
            // 0.
            RetType t = test(board - 1, chGain, commonGain, key);
            if (!t.isOk()) return t;
            if (!commonGain.isNone())
                logger_.debug("Ori   channel gain: %s + %f", {chGain, commonGain});
            const Value values = withCommon(chGain, commonGain);
            if (!commonGain.isNone()) logger_.debug("Final channel gain: %s", {values});
            logger_.debug("[%s] Set IC Gain:%s into config['%s']['GAIN'][%d][%d]",
                          {Value(key), values, Value(rfName), Value(c), Value(i)});
            store(key, c, i, values);
        }
    }
    return applyStores(*this, p, std::move(work), applySetting);
}

// ---- switches and raw steps
// ----------------------------------------------------------------------

RetType Wavix::switchChannel(int64_t channel, bool disable, int64_t board) {
    // Channel 0 stands for every channel of the device, which badAddress would refuse, so the test
    // is left out for it. setDevConfig then handles the whole set in its branch for the switch.
    if (channel != 0)
        if (auto refusal = badAddress(*this, board, channel)) return *refusal;
    return setDevConfig(board, channel, ChField::DISABLE, Value(disable));
}

// Answers from the device store without asking the device. The chain counts from 1, and the result
// is the part of the DISABLE entry that belongs to that chain, still nested by IC and channel.
RetType Wavix::getChannelSwitch(const Value& mode, const Value& polar, int64_t chain) {
    if (polar.isNone() && numPolarization > 1)
        return refuse(logger_, RetCode::ERROR_CMD, "Dual polarity device must assign polarity");
    const int64_t chains = static_cast<int64_t>(chainIcMap.size());
    if (chain < 1 || chain > chains)
        return refuse(logger_, RetCode::ERROR_INVALID_PARAMETER,
                      "Invalid chain: " + std::to_string(chain) + ", expected 1 to " +
                          std::to_string(chains));
    // A member of either RF-mode enumeration by name, an integer by value.
    const EnumInfo* info = polar.isNone() ? enumInfoOf(RFMode{}) : enumInfoOf(CellRFMode{});
    std::optional<std::string> name;
    // The integer lookup depends on the polarisation: without one the number is read as an RFMode
    // value, with one as a CellRFMode value. An enumeration member is accepted from either and
    // needs no such choice.
    if (mode.isEnum() && (mode.asEnum().type == enumInfoOf(RFMode{}) ||
                          mode.asEnum().type == enumInfoOf(CellRFMode{})))
        name = nameOfMember(mode);
    else if (mode.isInt() || mode.isBool())
        if (auto n = info->memberName(mode.asInt())) name = std::string(*n);
    if (!name) return refuse(logger_, RetCode::ERROR_CMD, "Invalid RF mode: " + py::repr(mode));
    // The lookups from here on use find and carry a null pointer along, so a missing mode,
    // polarisation or field ends in one refusal that names the path.
    Value* entry = devConfig.isDict() ? devConfig.asDict().find(Value(*name)) : nullptr;
    std::string where = *name;
    if (entry && !polar.isNone()) {
        const EnumInfo* pols = enumInfoOf(Polarization{});
        std::optional<std::string> pol;
        if (polar.isEnum() && polar.asEnum().type == pols)
            pol = nameOfMember(polar);
        else if ((polar.isInt() || polar.isBool()) && pols->memberName(polar.asInt()))
            pol = std::string(*pols->memberName(polar.asInt()));
        if (!pol)
            return refuse(logger_, RetCode::ERROR_CMD, "Invalid polarity: " + py::repr(polar));
        where += "/" + *pol;
        entry = entry->isDict() ? entry->asDict().find(Value(*pol)) : nullptr;
    }
    Value* flags = entry && entry->isDict() ? entry->asDict().find(Value("DISABLE")) : nullptr;
    if (!flags) return refuse(logger_, RetCode::ERROR_CMD, "No channel switch stored for " + where);
    // The chain was tested against the number of chains above, so the index runs from 0 to one
    // less than that.
    return RetType::ok(slot(*flags, chain - 1));
}

// Takes one channel at a time, as badAddress refuses channel 0. The step reaches the device store
// as given, with no gain range or calibration test, and the degrees in the user store stay
// unchanged.
RetType Wavix::setChannelPhaseStep(int64_t channel, int64_t phaseStep, int64_t board) {
    if (auto refusal = badAddress(*this, board, channel)) return *refusal;
    return setDevConfig(board, channel, ChField::PHASE, Value(phaseStep));
}

// Works like the phase step. The range and half-dB checks are for gains in dB and are not applied
// to a raw step.
RetType Wavix::setChannelGainStep(int64_t channel, int64_t gainStep, int64_t board) {
    if (auto refusal = badAddress(*this, board, channel)) return *refusal;
    return setDevConfig(board, channel, ChField::GAIN, Value(gainStep));
}

RetType Wavix::setComGainStep(int64_t gainStep, int64_t board) {
    // Board -1 skips the board test and ends up at the first IC of the device, because
    // setDevConfig reads channel 0 of the common arm as channel 1. Board 0 is refused, so there is
    // no form that sets every board at once.
    if (board != -1)
        if (auto refusal = badBoard(*this, board, 1)) return *refusal;
    return setDevConfig(board, 0, ChField::COM_STEP, Value(gainStep));
}

}  // namespace qrn::devices

// The control engine of the beamformer box: user gains and phases to device steps
// through the calibration and kit tables, sent chain by chain (or stored as a beam).
#include <cmath>
#include <cstring>
#include <span>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "db/table_db.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

using namespace wavix_detail;

// ---- chain commands ---------------------------------------------------------------------------

RetType Wavix::setChainConfig(const Value& mode, int64_t chainIdx, int64_t beamId,
                              const List& configListIn) {
    // Builds one long text command for a chain and sends it. Beam 0 drives the chain live with a
    // single command; a higher beam id is stored through two commands, steps first and phases
    // second. The configurations must already hold device steps, as setDeviceControlBody produces
    // them, because nothing is converted here.
    utils::setFuncName("SetChainConfig");
    const std::string fn = utils::funcName();
    auto [modeName, modeValue] = memberOf(mode);
    // A bad chain index raises while a bad beam id comes back as a failed RetType, so a direct
    // caller has to handle both. Only negative beam ids are refused; there is no upper check here.
    if (chainIdx < 0 || chainIdx >= static_cast<int64_t>(chainIcMap.size()))
        raise(Error::Kind::IndexError, "list index out of range");
    if (beamId < 0)
        return RetType::fail(RetCode::ERROR_BF_BEAM, "Invalid beam id: " + std::to_string(beamId));
    const int64_t k = chainIcMap[static_cast<std::size_t>(chainIdx)];
    // One command to send: its prefix and the fields whose values follow, in sending order.
    struct Family {
        const char* prefix;
        std::span<const char* const> fields;
    };
    // The values go out as bare numbers without labels, so the order of these names is the wire
    // format. PHASE comes last with several polarizations but directly after DISABLE with one;
    // reordering an array would put numbers into the wrong places.
    static const char* const kCellLive[] = {"DISABLE", "GAIN", "COM_STEP", "PHASE"};
    static const char* const kLive[] = {"DISABLE", "PHASE", "GAIN", "COM_STEP"};
    static const char* const kStoreSteps[] = {"DISABLE", "GAIN", "COM_STEP"};
    static const char* const kStorePhases[] = {"PHASE"};
    Family families[2];
    std::size_t familyCount = 1;
    std::string header;
    const List* configs = &configListIn;
    List fromStore;
    if (beamId == 0) {
        if (numPolarization > 1) {
            families[0] = {"CH_MODULE_CTRL ", kCellLive};
            header = std::to_string(modeValue);
        } else {
            families[0] = {"MODULE_CTRL_ ", kLive};
            header = std::to_string(k) + "," + std::to_string(modeValue) + "," +
                     std::to_string(chainIdx);
        }
        // Only a live call may leave the list empty; it then sends the steps already kept in
        // devConfig for this mode again.
        if (configs->empty()) {
            logger_.debug("[%s] Take dev_config", {Value(fn)});
            fromStore.push_back(citem(devConfig, Value(modeName)));
            configs = &fromStore;
        }
    } else {
        families[0] = {"BEAM_PATTERN_STORE_TDBS_ ", kStoreSteps};
        families[1] = {"BEAM_PATTERN_STORE_FBS_ ", kStorePhases};
        familyCount = 2;
        // The quotient is cut to a whole number, so neighbouring beams share an index: with a
        // beamSavingCount of 4, beams 1 to 3 give 0 and beams 4 to 7 give 1.
        int64_t idx = static_cast<int64_t>(static_cast<double>(beamId) /
                                           static_cast<double>(beamSavingCount));
        header =
            std::to_string(modeValue) + "," + std::to_string(chainIdx) + "," + std::to_string(idx);
    }
    // Stays empty with a single polarization, and that emptiness is what later tells the loop to
    // read the fields directly from a configuration. Otherwise each configuration is first keyed
    // by polarization name, and the names are taken in enum order from 1 upwards.
    std::vector<std::string> pols;
    if (numPolarization > 1)
        for (int64_t p = 1; p <= numPolarization; ++p)
            pols.push_back(std::string(*enumInfoOf(Polarization{})->memberName(p)));

    // Returns nothing when the device accepted the command and a ready failure otherwise. A reply
    // that arrived well is not enough: its data must be the integer 0. The init capture gives the
    // lambda its own variable, since modeName is a structured binding.
    auto judge = [&, modeName = modeName](const RetType& r,
                                          const std::string& cmd) -> std::optional<RetType> {
        if (r.isOk() && r.data.isInt() && r.data.asInt() == 0) return std::nullopt;
        std::string msg = "[" + f_.sn + "] SCPI cmd:" + cmd + " with " + modeName +
                          " mode return: (" + r.str() + ")";
        logger_.error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
    };
    std::string last;
    const Value chain(chainIdx);
    std::vector<const Value*> parts;
    // Values are nested as IC, configuration, polarization, field, channel. For a live command
    // with one polarization, one configuration, two ICs and four channels, each IC adds 4 DISABLE,
    // 4 PHASE, 4 GAIN and 1 COM_STEP, so 26 numbers follow the header.
    for (std::size_t f = 0; f < familyCount; ++f) {
        const Family& fam = families[f];
        std::string cmd = fam.prefix + header;
        cmd.reserve(256);
        for (int64_t p = 0; p < k; ++p) {
            // Position p in the command carries the values of IC icOrder[p], not of IC p. The
            // checked access throws if icOrder is shorter than the chain, rather than sending a
            // wrong IC.
            Value ic(icOrder.at(static_cast<std::size_t>(p)));
            for (const Value& cfg : *configs) {
                // Holds pointers into the configurations, which stay valid because the list is not
                // changed while the command is built.
                parts.clear();
                if (pols.empty()) {
                    parts.push_back(&cfg);
                } else {
                    for (const std::string& pol : pols) parts.push_back(&citem(cfg, Value(pol)));
                }
                for (const Value* part : parts)
                    for (const char* field : fam.fields) {
                        const Value& v = at(*part, {Value(field), chain, ic});
                        // Only integers are written: a text from a table file must never
                        // end the command and start one of its own.
                        auto append = [&](const Value& x) {
                            // Each value brings its own leading comma, so the header needs no
                            // trailing one and the command never ends in a comma.
                            if (!x.isInt()) return false;
                            cmd += ',';
                            py::appendStr(cmd, x);
                            return true;
                        };
                        bool whole = true;
                        // COM_STEP is one number for the whole IC, while the other fields hold a
                        // list with one number per channel.
                        if (std::strcmp(field, "COM_STEP") == 0) {
                            whole = append(v);
                        } else {
                            // After the first refused value the short circuit stops further
                            // appending, and the half-built command is dropped below instead of
                            // being sent.
                            for (const Value& x : v.items()) whole = whole && append(x);
                        }
                        if (!whole) {
                            std::string msg = "[" + f_.sn + "] " + field + " of chain " +
                                              std::to_string(chainIdx) +
                                              " holds a value that is no integer: " + py::repr(v);
                            logger_.error("%s", {Value(msg)});
                            return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
                        }
                    }
            }
        }
        if (logger_.enabled(LogLevel::Debug))
            logger_.debug("[%s] SCPI cmd: %s", {Value(fn), Value(cmd)});
        if (beamId > 0) {
            // Both halves of a stored beam must be accepted.
            if (auto fail = judge(sendCMD(Value(cmd), RspType::RSP_INT, false), cmd)) return *fail;
        }
        // Moved only after the log line and the check above have used the text; the send after the
        // loop needs the command of the last family.
        last = std::move(cmd);
    }
    // A live command goes out here, once. For a stored beam this is reached only at the highest
    // slot, beamStorageLimit - 1, where the phase command is sent a second time, now with
    // sendCMD's default last argument instead of false.
    if (beamId == 0 || beamId == beamStorageLimit - 1) {
        if (auto fail = judge(sendCMD(Value(last), RspType::RSP_INT), last)) return *fail;
    }
    return RetType();
}

// ---- control engine ----------------------------------------------------------------------------

double Wavix::phaseDegShift(double deg, double step, bool divide) {
    // Rounding to one decimal has to come before the modulo: 359.96 becomes 360.0 and then 0,
    // whereas the other order would return 360.0. The floor modulo also brings negative angles
    // into range, so -30 gives 330.
    double d = py::floorMod(py::round(deg, 1), 360.0);
    if (!divide || step < 1) return d;
    // Goes to the nearest multiple of the step, with halves upwards. For a step of 5.625, 100
    // degrees gives q = 17 with 4.375 left over, which is past half a step, so q becomes 18 and
    // the result 101.25. The final modulo turns 359, which rounds up to 360, into 0.
    double q = std::floor(d / step);
    if (d - q * step >= step / 2) q += 1;
    return py::floorMod(q * step, 360.0);
}

// Picks the COM step with the lowest total error score over the channels, or nothing if none
// qualifies. Entry positions 2 and 3 make up the score, the latter at a tenth of the weight: two
// channels with (0.5, 1) and (0.2, 3) score 0.6 + 0.5 = 1.1.
std::optional<ComChoice> Wavix::chooseComStep(const Dict& stepMap, std::size_t channels) {
    // Also the ceiling: a step scoring 100 or more is not chosen even if it is the only one.
    double best = 100;
    std::optional<ComChoice> choice;
    for (const auto& [name, entriesV] : stepMap) {
        const auto& entries = entriesV.items();
        // The size test already drops empty lists unless channels is 0; the first test covers that
        // case.
        if (entries.empty() || entries.size() < channels) continue;
        bool complete = true;
        double score = 0;
        for (std::size_t h = 0; h < channels; ++h) {
            if (entries[h].isNone()) {
                complete = false;
                break;
            }
            score +=
                citem(entries[h], Value(2)).asFloat() + citem(entries[h], Value(3)).asFloat() * 0.1;
        }
        // Written as a negated comparison so that a NaN score is rejected too. On a tie the step
        // met first stays.
        if (!complete || !(score < best)) continue;
        std::string text = name.asStr();
        // The number is what remains of the key without its prefix, so "COM_12" gives 12. Keys are
        // parsed only once their step has beaten the best so far, so an unreadable key on a losing
        // step raises nothing.
        for (std::size_t p; (p = text.find("COM_")) != std::string::npos;) text.erase(p, 4);
        auto step = py::parseInt(text);
        if (!step)
            raise(Error::Kind::ValueError, "invalid literal for int(): " + py::repr(Value(text)));
        best = score;
        choice = ComChoice{*step, List(entries.begin(), entries.end())};
    }
    return choice;
}

namespace {

// One IC's lists in the device store, found at its first channel (so a missing one fails
// where it always did), and the channel's switch and steps written into them.
struct IcSlots {
    Value *disable = nullptr, *gain = nullptr, *phase = nullptr;
    void store(Value& dev, const Value& J, const Value& I, const Value& H, const Value& disabled,
               const Value& gainStep, const Value& phaseStep) {
        if (!disable) disable = &item(item(item(dev, Value("DISABLE")), J), I);
        item(*disable, H) = disabled;
        if (!gain) gain = &item(item(item(dev, Value("GAIN")), J), I);
        item(*gain, H) = gainStep;
        if (!phase) phase = &item(item(item(dev, Value("PHASE")), J), I);
        item(*phase, H) = phaseStep;
    }
};

// Passes null through, so lookups can be chained and a missing key or short list anywhere shows up
// as one null at the end.
const Value* listItem(const Value* v, std::size_t i) {
    if (!v || !v->isList() || i >= v->asList().size()) return nullptr;
    return &v->asList()[i];
}

// A list of at least `n` values, all numbers when asked.
const List* listOf(const Value* v, std::size_t n, bool numbers) {
    // Longer lists are accepted, and only the first n values are checked for being numbers.
    if (!v || !v->isList() || v->asList().size() < n) return nullptr;
    for (std::size_t h = 0; numbers && h < n; ++h)
        if (!v->asList()[h].isNumber()) return nullptr;
    return &v->asList();
}

// The gain x 10 of an entry key, where comDataKey would not refuse it.
std::optional<int64_t> gainTenths(const Value& gain) {
    // Integers are multiplied as integers, behind an overflow check, because a double cannot hold
    // large ones exactly. Other numbers are cut towards zero, so 12.37 becomes 123.
    double g10 = gain.asFloat() * 10.0;
    if (gain.isInt() || gain.isBool()) {
        const int64_t g = gain.asInt();
        if (g > INT64_MAX / 10 || g < INT64_MIN / 10) return std::nullopt;
        g10 = static_cast<double>(g * 10);
    }
    // The bound lies just below the int64_t maximum, about 9.22e18, so the cast that follows is
    // always defined; infinities and NaN are refused for the same reason.
    if (!std::isfinite(g10) || std::fabs(g10) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(g10));
}

// One chain of one configuration converted into device steps on the calibration numbers the
// manager keeps typed (`comSteps`), without building the generic calls' value trees: the
// same phases, steps and store writes as the generic conversion. False, with nothing
// changed, wherever anything is unusual (shapes, kinds, missing entries, no choice), so the
// generic conversion answers, logs and fails as it always did. The corrected phases are
// written back into `ref` only when the caller keeps it.
bool convertChainTyped(Wavix& w, Value& ref, Value& dev, std::size_t j, int64_t n,
                       const Value& chainOffset, const Value& aakitOffset,
                       const std::string& modeName, bool keepPhases) {
    // Works in two passes: the first checks and computes everything for all ICs into local
    // vectors, the second writes. Each return of false must stay in the first pass, because the
    // caller then runs the generic conversion on the same ref and dev and would otherwise add the
    // offsets to phases already corrected.
    const std::size_t m = static_cast<std::size_t>(w.numChannelPerIc);
    const std::size_t ics = static_cast<std::size_t>(n);
    if (m == 0 || !ref.isDict() || !chainOffset.isList() || !aakitOffset.isList() ||
        chainOffset.asList().size() < ics)
        return false;
    const Dict& cfg = ref.asDict();
    const Value* phaseChain = listItem(cfg.find(Value("PHASE")), j);
    const Value* gainChain = listItem(cfg.find(Value("GAIN")), j);
    const Value* disableChain = listItem(cfg.find(Value("DISABLE")), j);
    const List& kit = aakitOffset.asList();
    // Flat arrays over the chain, indexed i * m + h: with four channels per IC, channel 1 of IC 2
    // is at 9. The pointers in chosen are read only in the second pass, so the manager's entries
    // must outlive the lookups for later ICs.
    std::vector<int64_t> phases(ics * m), numbers(ics);
    std::vector<const tables::CaliQuad*> chosen(ics * m, nullptr), found;
    for (std::size_t i = 0; i < ics; ++i) {
        const List* phaseIc = listOf(listItem(phaseChain, i), m, true);
        const List* gainIc = listOf(listItem(gainChain, i), m, true);
        const Value& offsetIc = chainOffset.asList()[i];
        // The offset list must match the channel count exactly; a mismatch is left to the generic
        // path, which reports it with both counts.
        const List* icOffset = listOf(&offsetIc, m, true);
        if (!phaseIc || !gainIc || !listOf(listItem(disableChain, i), m, false) || !icOffset ||
            icOffset->size() != m)
            return false;
        double mn = 99, mx = -99;
        for (std::size_t h = 0; h < m; ++h) {
            const std::size_t k = i * m + h;
            if (k >= kit.size() || !kit[k].isNumber()) return false;
            const double sum =
                (*phaseIc)[h].asFloat() + kit[k].asFloat() + (*icOffset)[h].asFloat();
            // Checked before the cast below, since converting NaN or infinity to an integer is
            // undefined.
            if (!std::isfinite(sum)) return false;
            // The fraction is cut off, not rounded: a shifted phase of 45.7 is looked up as 45.
            phases[k] = static_cast<int64_t>(Wavix::phaseDegShift(sum));
            const double g = (*gainIc)[h].asFloat();
            if (g < mn) mn = g;
            if (g > mx) mx = g;
        }
        // The calibration side counts ICs and channels from 1, hence the + 1 here and in the entry
        // lookup.
        auto* view = w.caliMgt->comSteps(static_cast<int64_t>(i) + 1, modeName);
        if (!view) return false;
        const auto& steps = view->steps();
        const std::size_t count = steps.size();
        // Every step's entry, channel by channel: found[h * count + s].
        found.resize(m * count);
        for (std::size_t h = 0; h < m; ++h) {
            auto tenths = gainTenths((*gainIc)[h]);
            if (!tenths) return false;
            const tables::CaliQuad* const* e =
                view->entries(static_cast<int64_t>(h) + 1, *tenths, phases[i * m + h]);
            std::copy(e, e + count, found.begin() + static_cast<std::ptrdiff_t>(h * count));
        }
        double best = 100;
        bool candidate = false;
        for (std::size_t s = 0; s < count; ++s) {
            // All channels of an IC share one COM step, so its range has to cover the lowest and
            // the highest gain together: gains from 3 to 9 fit a range of 0 to 10 but not one of 5
            // to 12.
            if (!(steps[s].low <= mn && steps[s].high >= mx)) continue;
            candidate = true;
            double score = 0;
            for (std::size_t h = 0; h < m; ++h) {
                const tables::CaliQuad* q = found[h * count + s];
                // A gap in any usable step gives up the whole chain instead of skipping the step,
                // leaving the decision to the generic path.
                if (!q) return false;
                // The same score as in chooseComStep, with the same limit of 100 and the same
                // preference for the first on a tie; a change to one has to be made in both, or
                // the result would depend on the path taken.
                score += q->d0 + q->d1 * 0.1;
            }
            if (!(score < best)) continue;
            best = score;
            numbers[i] = steps[s].number;
            for (std::size_t h = 0; h < m; ++h) chosen[i * m + h] = found[h * count + s];
        }
        // Covers two cases: no range fits the gains, or each fitting step scored 100 or more.
        // Testing the first channel is enough because all channels of an IC are set together.
        if (!candidate || !chosen[i * m]) return false;
    }
    // All ICs are settled at this point, so writing can begin.
    const Value J(static_cast<int64_t>(j));
    for (std::size_t i = 0; keepPhases && i < ics; ++i) {
        const Value I(static_cast<int64_t>(i));
        Value& phaseIc = item(item(item(ref, Value("PHASE")), J), I);
        for (std::size_t h = 0; h < m; ++h)
            item(phaseIc, Value(static_cast<int64_t>(h))) = Value(phases[i * m + h]);
    }
    for (std::size_t i = 0; i < ics; ++i) {
        const Value I(static_cast<int64_t>(i));
        const Value& disabled = at(ref, {Value("DISABLE"), J, I});
        IcSlots slots;
        for (std::size_t h = 0; h < m; ++h) {
            const Value H(static_cast<int64_t>(h));
            const tables::CaliQuad& q = *chosen[i * m + h];
            slots.store(dev, J, I, H, citem(disabled, H), Value(q.i0), Value(q.i1));
        }
        item(item(item(dev, Value("COM_STEP")), J), I) = Value(numbers[i]);
    }
    return true;
}

}  // namespace

// Runs the body and turns what it throws into a failed RetType. A Refusal already carries its
// result, and table errors supply their own. The std::exception handler has to stay last, as it
// would catch any derived type listed after it.
RetType Wavix::setDeviceControl(const Value& mode, int64_t beamId, List* refConfigList) {
    utils::setFuncName("DevCtrl");
    try {
        return setDeviceControlBody(mode, beamId, refConfigList);
    } catch (const Refusal& r) {
        logger_.error("%s", {r.ret.msg});
        return r.ret;
    } catch (const db::TableDBError& e) {
        logger_.exception("Table exception", {}, messageOf(e));
        return e.ret();
    } catch (const std::exception& e) {
        logger_.exception("exception", {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_BF_BEAM, "Unknown exception at " + utils::funcName());
    }
}

// Converts and sends one chain at a time, so a failure leaves earlier chains already set. Phases
// in a list passed by the caller are overwritten with the corrected whole degrees; passing that
// list again would add the offsets a second time, so each call needs the user's original phases.
RetType Wavix::setDeviceControlBody(const Value& mode, int64_t beamId, List* refConfigList) {
    auto [modeName, modeValue] = memberOf(mode);
    const std::size_t m = static_cast<std::size_t>(numChannelPerIc);
    const int64_t totalCH = numBoard * numIcPerBoard * numChannelPerIc;
    // Zero offsets stand in whenever the kit table is not loaded or cannot be read; that only
    // costs the correction and does not stop the call.
    Value aakitOffset(List(static_cast<std::size_t>(totalCH), Value(0)));
    RetType ret = RetType::fail(RetCode::ERROR_BF_BEAM, "No chain to control");
    if (checkState(DevInitState::ST_AAKIT_TABLE) && aakitMgt) {
        ret = aakitMgt->getAAKitInfo();
        if (ret.isOk()) {
            aakitOffset = citem(ret.data, Value("OFFSET_" + modeName));
            logger_.info("Update offset from AAKit table");
        } else {
            logger_.warning("Skip AAKit table -> phiA mode");
        }
    }
    List ownList;
    List* refs = refConfigList;
    // Without a list the user's settings in uiConfig are applied live. They describe no stored
    // beam, so a beam id other than 0 is refused.
    if (!refs) {
        if (beamId != 0) raise(Error::Kind::TypeError, "a stored beam needs its configurations");
        ownList.push_back(citem(uiConfig, Value(modeName)));
        refs = &ownList;
    }
    if (!caliMgt) pytext::noneHasNo("_getBoardsOffset");
    const bool debug = logger_.enabled(LogLevel::Debug);
    for (std::size_t j = 0; j < chainIcMap.size(); ++j) {
        const int64_t n = chainIcMap[j];
        const Value J(static_cast<int64_t>(j));
        List devConfigList;
        for (std::size_t k = 0; k < refs->size(); ++k) {
            Value& ref = (*refs)[k];
            // Starts from the steps kept for this mode; the conversion rewrites only the lists of
            // chain j, so the other chains keep their values when the result is saved back.
            Value dev = citem(devConfig, Value(modeName));
            // Boards are numbered from 1 within the chain: three ICs ask for boards 1, 2 and 3.
            std::vector<int64_t> boards;
            for (int64_t b = 1; b <= n; ++b) boards.push_back(b);
            auto offsets = caliMgt->getBoardsOffset(boards, modeName, 1);
            if (std::holds_alternative<RetType>(offsets))
                raise(Error::Kind::TypeError, "calibration offsets did not arrive as a list");
            const Value chainOffset = std::get<Value>(offsets);
            // The typed conversion writes no per-channel log lines, so debug logging forces the
            // generic one. Phases are kept only for a caller's own list.
            if (!debug && convertChainTyped(*this, ref, dev, j, n, chainOffset, aakitOffset,
                                            modeName, refConfigList != nullptr)) {
                devConfigList.push_back(std::move(dev));
                continue;
            }
            // The generic conversion needs two loops over the ICs: getComData takes the gains and
            // phases of the whole chain, so every phase must be corrected and every COM list found
            // before it is called.
            List chainComList;
            for (int64_t i = 0; i < n; ++i) {
                const Value I(i);
                const Value& icOffset = citem(chainOffset, I);
                if (icOffset.items().size() != m)
                    throw Refusal{RetType::fail(
                        RetCode::ERROR_BF_BEAM,
                        "Channel count:" + std::to_string(icOffset.items().size()) +
                            " not match with calibration table:" + std::to_string(m))};
                double mn = 99, mx = -99;
                // Each IC's lists are found once, at its first channel, so a missing one
                // fails where it always did.
                Value* phaseIc = nullptr;
                const Value* gainIc = nullptr;
                for (std::size_t h = 0; h < m; ++h) {
                    const Value H(static_cast<int64_t>(h));
                    if (!phaseIc) phaseIc = &item(item(item(ref, Value("PHASE")), J), I);
                    Value& phase = item(*phaseIc, H);
                    double corrected = phaseDegShift(
                        phase.asFloat() +
                        citem(aakitOffset, Value(i * numChannelPerIc + static_cast<int64_t>(h)))
                            .asFloat() +
                        citem(icOffset, H).asFloat());
                    // Written into ref itself, because getComData reads the phases from there.
                    phase = Value(static_cast<int64_t>(corrected));
                    if (!gainIc) gainIc = &at(ref, {Value("GAIN"), J, I});
                    double g = citem(*gainIc, H).asFloat();
                    if (g < mn) mn = g;
                    if (g > mx) mx = g;
                }
                if (debug)
                    logger_.debug("%s-cfg%d: %s %d/%d, finding COMSTEPDR range {%.1f ~ %.1f}",
                                  {Value(utils::funcName()), Value(static_cast<int64_t>(k)),
                                   Value(modeName), J, I, Value(mn), Value(mx)});
                Value comList = caliMgt->searchComStepDR(i + 1, modeName, mn, mx);
                // One IC without a matching step refuses the entire call before anything of this
                // chain is sent.
                if (comList.items().empty())
                    throw Refusal{RetType::fail(RetCode::ERROR_BF_BEAM,
                                                utils::funcName() +
                                                    ": Failed to find matched COMSTEPDR in cali "
                                                    "table")};
                chainComList.push_back(comList);
            }
            List chList;
            for (std::size_t h = 1; h <= m; ++h) chList.push_back(Value(static_cast<int64_t>(h)));
            Value comData =
                caliMgt->getComData(modeName, n, 1, Value(chList), at(ref, {Value("GAIN"), J}),
                                    at(ref, {Value("PHASE"), J}), Value(chainComList));
            for (int64_t i = 0; i < n; ++i) {
                const Value I(i);
                auto choice = chooseComStep(citem(comData, I).asDict(), m);
                if (!choice)
                    throw Refusal{RetType::fail(
                        RetCode::ERROR_BF_BEAM,
                        utils::funcName() + ": Failed to find min COMdata in cali table")};
                const Value* refDisable = nullptr;
                IcSlots slots;
                for (std::size_t h = 0; h < m; ++h) {
                    const Value H(static_cast<int64_t>(h));
                    // Positions 0 and 1 of an entry are the gain and phase steps to send; 2 and 3
                    // have served their purpose in the scoring.
                    const Value& entry = choice->entries[h];
                    const Value& gainStep = citem(entry, Value(0));
                    const Value& phaseStep = citem(entry, Value(1));
                    if (debug)
                        logger_.debug(
                            "[%s] idx:%d/%d/%d, gain/phase step: %d/%d from gain/phase/COM: "
                            "%.1f/%d/%d",
                            {Value(modeName), J, I, H, gainStep, phaseStep,
                             at(ref, {Value("GAIN"), J, I, H}), at(ref, {Value("PHASE"), J, I, H}),
                             Value(choice->step)});
                    if (!refDisable) refDisable = &at(ref, {Value("DISABLE"), J, I});
                    slots.store(dev, J, I, H, citem(*refDisable, H), gainStep, phaseStep);
                }
                item(item(item(dev, Value("COM_STEP")), J), I) = Value(choice->step);
            }
            devConfigList.push_back(std::move(dev));
        }
        // All converted configurations of the chain go out together, in the order of the caller's
        // list.
        ret = setChainConfig(mode, static_cast<int64_t>(j), beamId, devConfigList);
        // Stops at the first failing chain: later ones are not sent, and this chain's new steps do
        // not reach devConfig.
        if (!ret.isOk()) {
            logger_.error("%s: chain_%d failed", {Value(utils::funcName()), J});
            return ret;
        }
        // Only steps the device accepted are kept as the device's state.
        if (beamId == 0) item(devConfig, Value(modeName)) = devConfigList.at(0);
    }
    return ret;
}

}  // namespace qrn::devices

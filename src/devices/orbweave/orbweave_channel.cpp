// Channel switching and common gains of the tile, per polarisation. Device steps enter the
// device store only once the device accepted them; a refused chain command puts both
// stores back.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/orbweave/orbweave.h"
#include "devices/orbweave/orbweave_internal.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

using namespace orbweave_detail;

namespace {

// Switches channels and sets common gains per polarisation while keeping the stores in line with
// the device. Both operations need a stored mode that the stores have an entry for, and both get
// their polarisation names from selectedPolars. Values sit under mode, polarisation, item, chain
// and IC, with a channel level for DISABLE. Channel switching writes uiConfig and devConfig before
// sending and restores them on failure; common gain sends first and writes devConfig after
// acceptance.
Value& slot(Value& v, const std::string& key) {
    return item(v, Value(key));
}
Value& slot(Value& v, int64_t i) {
    return item(v, Value(i));
}

// The name of the stored mode, when the stores have an entry for it.
std::optional<std::string> configurableMode(const OrbweaveCell& w, std::string& shown) {
    // shown is filled on every path, so a caller can name the mode in its refusal even when
    // nothing is returned.
    auto name = nameOfMember(w.rfMode);
    shown = name ? *name : py::str(w.rfMode);
    // The isDict tests must stay ahead of the lookups, which need a dictionary to work on.
    if (!name || *name == "STANDBY" || !w.devConfig.isDict() || !w.uiConfig.isDict() ||
        !w.devConfig.asDict().contains(Value(*name)) || !w.uiConfig.asDict().contains(Value(*name)))
        return std::nullopt;
    return name;
}

}  // namespace

std::variant<std::vector<std::string>, RetType> OrbweaveCell::selectedPolars(
    const Value& polar) const {
    const EnumInfo* info = enumInfoOf(Polarization{});
    // Stays empty for a member of another enumeration or an unknown number, which leads to the
    // refusal below. A valid value is split by polarParts, so callers can loop over single
    // polarisations.
    std::optional<int64_t> v;
    if (polar.isEnum() && polar.asEnum().type == info) v = polar.asEnum().value;
    if ((polar.isInt() || polar.isBool()) && info->memberName(polar.asInt())) v = polar.asInt();
    std::vector<std::string> out;
    if (v) out = polarParts(Value(EnumMember{info, *v}));
    if (out.empty())
        return refuse(logger_, RetCode::ERROR_INVALID_PARAMETER,
                      "Invalid polarization: " + py::repr(polar));
    return out;
}

RetType OrbweaveCell::switchChannelPolar(int64_t channel, bool disable, const Value& polar) {
    auto sel = selectedPolars(polar);
    if (auto* bad = std::get_if<RetType>(&sel)) return *bad;
    const auto& pols = std::get<std::vector<std::string>>(sel);
    std::string shown;
    if (!configurableMode(*this, shown))
        return refuse(logger_, RetCode::ERROR_METHOD_NOT_SUPPORT,
                      shown + " mode not support to assign channel config");
    // The stored mode is resolved by name, and the device is asked only if the IC modes lack that
    // name.
    const Value icMode = getICRFMode(rfMode);
    const std::string m = memberNameOf(icMode);
    // The two stores hold different kinds: uiConfig the boolean, devConfig the number 0 or 1.
    const Value flag(disable), step(static_cast<int64_t>(disable));
    // Both copies must be taken before the first write, as every failure path below restores from
    // them.
    const Value oldUi = uiConfig, oldDev = devConfig;
    int64_t chainIdx = -1;
    try {
        // Channel 0 stands for all channels. With one chain, one IC and four channels, a dual
        // request writes 2 x 4 = 8 entries in each store.
        if (channel == 0) {
            for (const std::string& p : pols)
                for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
                    chainIdx = static_cast<int64_t>(c);
                    for (int64_t i = 0; i < chainIcMap[c]; ++i)
                        for (int64_t k = 0; k < numChannelPerIc; ++k) {
                            slot(slot(slot(slot(slot(slot(uiConfig, m), p), "DISABLE"), chainIdx),
                                      i),
                                 k) = flag;
                            slot(slot(slot(slot(slot(slot(devConfig, m), p), "DISABLE"), chainIdx),
                                      i),
                                 k) = step;
                        }
                }
            logger_.debug("Set all ui/device config['%s']['DISABLE'] = %s", {Value(m), flag});
        } else {
            auto [c, i, k] = convertChainICCh(channel, -1);
            chainIdx = c;
            for (const std::string& p : pols) {
                slot(slot(slot(slot(slot(slot(uiConfig, m), p), "DISABLE"), c), i), k) = flag;
                slot(slot(slot(slot(slot(slot(devConfig, m), p), "DISABLE"), c), i), k) = step;
                logger_.debug("Set device config['%s']['%s']['DISABLE'][%d][%d][%d] = %s",
                              {Value(m), Value(p), Value(c), Value(i), Value(k), flag});
            }
        }
        // The call passes just the mode and chain, not the new flags, so the stores have to be
        // updated before it.
        RetType r = setChainConfig(icMode, chainIdx);
        if (!r.isOk()) {
            // Both stores go back together, so they cannot disagree after a refused command.
            uiConfig = oldUi;
            devConfig = oldDev;
        }
        return r;
    } catch (...) {
        // Also covers a failure halfway through the writes, such as a store of the wrong shape;
        // the exception still reaches the caller.
        uiConfig = oldUi;
        devConfig = oldDev;
        throw;
    }
}

RetType OrbweaveCell::setIcComGain(const Value& polar, int64_t board, double commonGain) {
    std::string shown;
    auto modeName = configurableMode(*this, shown);
    if (!modeName)
        return refuse(logger_, RetCode::ERROR_CMD,
                      shown + " mode not support to assign common gain");
    auto sel = selectedPolars(polar);
    if (auto* bad = std::get_if<RetType>(&sel)) return *bad;
    const auto& pols = std::get<std::vector<std::string>>(sel);
    // Board 0 means all boards and single boards count from 1, so numBoard itself is valid. With
    // one board, 0 and 1 are accepted.
    if (board < 0 || board > numBoard)
        return refuse(logger_, RetCode::ERROR_INVALID_PARAMETER,
                      "Invalid board: " + std::to_string(board) + ", expected 0 to " +
                          std::to_string(numBoard));
    const Value icMode = getICRFMode(rfMode);
    const int64_t icValue = icMode.asEnum().value;
    const Value gain(commonGain);
    const std::string& m = *modeName;
    // One board's step of one polarisation, or the range check's refusal.
    auto stepOf = [&](int64_t b, const std::string& p) -> std::variant<int64_t, RetType> {
        const Value pm =
            Value(EnumMember{enumInfoOf(Polarization{}), *enumInfoOf(Polarization{})->valueOf(p)});
        // The range check comes before the table lookup, and with a custom calibration its refusal
        // takes the place of the check.
        RetType chk = customCalibration() ? customCalibrationRefusal("_checkCommonGain")
                                          : checkCommonGain(rfMode, b, gain, pm);
        if (!chk.isOk()) return chk;
        const Value range = caliMgt->getBoardCOMDR(tableMode(rfMode, true), b);
        const double top = citem(citem(range, Value(p)), Value(1)).asFloat();
        // The step counts down from the top of the board's range, two steps per unit of gain, with
        // fractions dropped. With a top of 10, a gain of 7.3 gives 2.7 * 2 = 5.4 and so step 5,
        // and a gain of 10 gives step 0.
        return static_cast<int64_t>(std::trunc((top - commonGain) * 2));
    };
    // A reply other than 0 is the device refusing the step.
    auto refused = [&](const RetType& r, const std::string& p) -> std::optional<RetType> {
        if (!r.isOk()) return r;
        if (r.data.isInt() && r.data.asInt() == 0) return std::nullopt;
        return refuse(logger_, RetCode::ERROR_BF_GAIN,
                      "[" + f_.sn + "] Set common gain: " + m + "_" + p +
                          " to device and return error: " + py::str(r.data));
    };
    auto store = [&](const std::string& p, int64_t c, int64_t i, int64_t s) {
        slot(slot(slot(slot(slot(devConfig, m), p), "COM_STEP"), c), i) = Value(s);
    };
    RetType last;
    // The polarisations are handled one after the other. If the second is refused, the first has
    // already been sent and stored, and it stays so.
    for (const std::string& p : pols) {
        const int64_t path = *enumInfoOf(Polarization{})->valueOf(p) - 1;
        if (board == 0) {
            // All steps are worked out before sending, so one board out of range stops this
            // polarisation's command.
            std::vector<std::tuple<int64_t, int64_t, int64_t>> steps;
            for (int64_t b = 0; b < numBoard; ++b) {
                auto [c, i] = convertBoard(b + 1);
                auto s = stepOf(b, p);
                if (auto* bad = std::get_if<RetType>(&s)) return *bad;
                steps.emplace_back(c, i, std::get<int64_t>(s));
            }
            if (steps.empty()) continue;
            // The command has room for one step, taken from the last board; with a single board
            // that is its own step.
            last = callEntry("_setAllCom",
                             {Value(std::to_string(icValue) + "," + std::to_string(path) + "," +
                                    std::to_string(std::get<2>(steps.back())))});
            if (auto bad = refused(last, p)) return *bad;
            // Reached after the device accepted the command, so devConfig does not take on a
            // refused step.
            for (auto [c, i, s] : steps) store(p, c, i, s);
        } else {
            // convertBoard counts boards from 1, while stepOf and the command count from 0: board
            // 1 is sent as 0.
            auto [c, i] = convertBoard(board);
            auto s = stepOf(board - 1, p);
            if (auto* bad = std::get_if<RetType>(&s)) return *bad;
            const int64_t step = std::get<int64_t>(s);
            last = callEntry("_setIcComGain",
                             {Value(std::to_string(board - 1) + "," + std::to_string(icValue) +
                                    "," + std::to_string(path) + "," + std::to_string(step))});
            if (auto bad = refused(last, p)) return *bad;
            store(p, c, i, step);
            logger_.debug("[%s_%s] Set board: %d common gain step: %d",
                          {Value(m), Value(p), Value(board), Value(step)});
        }
    }
    // With two polarisations this is the reply to the second one.
    return last;
}

RetType OrbweaveCell::setAllGainPhase(const Value& polar) {
    auto sel = selectedPolars(polar);
    if (auto* bad = std::get_if<RetType>(&sel)) return *bad;
    return RetType();
}

}  // namespace qrn::devices

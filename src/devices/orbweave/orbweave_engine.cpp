// The tile's control engine: user gains and phases of both polarisations to device steps
// with the calibration table and the kit's offsets, one chain command per chain.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "devices/orbweave/orbweave.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

using namespace wavix_detail;

namespace {

// A full turn is 360 / 5.625 = 64 steps, so device phase steps run from 0 to 63; 90 degrees is
// step 16.
constexpr double kPhaseStep = 5.625;

// int() of a real that must be a finite step; anything else ends in the catch-all.
int64_t truncated(double x) {
    // NaN would pass the size comparison alone, so finiteness is tested first. The 1e15 bound
    // keeps the cast below inside the range of int64_t, where a larger value would be undefined
    // behaviour.
    if (!std::isfinite(x) || std::fabs(x) > 1e15)
        raise(Error::Kind::ValueError, "cannot convert " + py::floatRepr(x) + " to a step");
    // Drops the fraction toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<int64_t>(std::trunc(x));
}

const tables::CaliItem& caliAt(const tables::CaliMap& m, std::string_view key) {
    return m.at(key);
}
const tables::CaliMap& caliMap(const tables::CaliMap& m, std::string_view key) {
    return m.mapAt(key);
}
// A table entry of another kind ends in TypeError here, before it can serve as a gain limit.
double caliNumber(const tables::CaliItem& item) {
    const Value v = item.leafValue();
    if (!v.isNumber()) raise(Error::Kind::TypeError, "a calibration value is no number");
    return v.asFloat();
}
// The list may be longer than n but not shorter, so callers index up to n - 1 without a check of
// their own. The result refers into the table entry and lives no longer than it does.
const List& caliList(const tables::CaliItem& item, std::size_t n) {
    if (item.isMap() || item.quad || !item.leaf.isList() || item.leaf.asList().size() < n)
        raise(Error::Kind::TypeError, "a calibration entry is no list of " + std::to_string(n));
    return item.leaf.asList();
}

}  // namespace

// Converts all given configurations for one chain, sends them in one setChainConfig call and goes
// on to the next chain. The first failing chain ends the loop, and the chains before it keep what
// they were sent. A Refusal thrown by convertChain is not caught here, so it leaves through the
// caller.
RetType OrbweaveCell::setDeviceControlBody(const Value& mode, int64_t beamId, List* refConfigList) {
    const std::string op = utils::funcName();
    const std::string modeName = memberOf(mode).first;
    List own;
    List* refs = refConfigList;
    if (!refs) {
        // Only beam 0 can do without a list: it then takes the configuration held in uiConfig for
        // this mode, as a list of one.
        if (beamId != 0) raise(Error::Kind::TypeError, "a stored beam needs its configurations");
        own.push_back(citem(uiConfig, Value(modeName)));
        refs = &own;
    }
    // With no chain the loop below would not run and a default RetType would go back although
    // nothing was sent.
    if (chainIcMap.empty()) raise(Error::Kind::IndexError, "the device has no chain");
    // Looked up once, so every chain and configuration of this call is converted with the same
    // tables.
    const EngineTables tables = engineTables(mode);
    RetType ret;
    for (std::size_t n = 0; n < chainIcMap.size(); ++n) {
        List devConfigList;
        for (std::size_t k = 0; k < refs->size(); ++k) {
            // Starts from the stored device configuration, because convertChain writes only the
            // entries of chain n and the others must stay as they are.
            Value dev = citem(devConfig, Value(modeName));
            // The caller's configurations get their phase steps; our own copy needs none.
            convertChain(tables, n, k, (*refs)[k], refConfigList ? &(*refs)[k] : nullptr, dev);
            devConfigList.push_back(std::move(dev));
        }
        ret = setChainConfig(mode, static_cast<int64_t>(n), beamId, devConfigList);
        if (!ret.isOk()) {
            logger_.error("%s: chain_%d failed", {Value(op), Value(static_cast<int64_t>(n))});
            return ret;
        }
        // Stored only after the chain accepted it, so devConfig does not take over a failed
        // chain's steps. The next chain then starts from this result. Other beams leave devConfig
        // alone.
        if (beamId == 0) item(devConfig, Value(modeName)) = devConfigList.at(0);
    }
    return ret;
}

// Collects what convertChain needs for one mode and raises when a manager is absent. The kit's
// part is chosen by name: a mode named TX reads OFFSET_TX.
OrbweaveCell::EngineTables OrbweaveCell::engineTables(const Value& mode) const {
    EngineTables t;
    t.modeName = memberOf(mode).first;
    if (!caliMgt) pytext::noneHasNo("_CaliTable");
    t.table = caliMgt->table();
    // The manager can exist while it holds no table, so this second check is needed before
    // convertChain dereferences it.
    if (!t.table) pytext::noneHasNo("_CaliTable");
    if (!aakitMgt) pytext::noneHasNo("getAAKitInfo");
    t.kitOffsets = citem(aakitMgt->getAAKitInfo().data, Value("OFFSET_" + t.modeName));
    return t;
}

// Works board by board for each polarisation, with two passes over the channels: the first finds
// the phase steps and the gain range, the second the element steps, which need the common gain
// taken from the lowest gain. A board is written only after all its checks pass, but boards
// finished before a refusal stay written in dev and phasesBack.
void OrbweaveCell::convertChain(const EngineTables& t, std::size_t n, std::size_t k,
                                const Value& ref, Value* phasesBack, Value& dev) const {
    const std::string op = utils::funcName();
    const std::string& modeName = t.modeName;
    const bool debug = logger_.enabled(LogLevel::Debug);
    const std::size_t m = static_cast<std::size_t>(numChannelPerIc);
    const tables::CaliMap& dr = caliMap(*t.table, "DR").mapAt(modeName);
    const Value N(static_cast<int64_t>(n));
    static const Value kPhase("PHASE"), kGain("GAIN"), kDisable("DISABLE"), kCom("COM_STEP");
    // Reused for every board; the first channel pass fills all m entries before the second one
    // reads them.
    std::vector<int64_t> phaseSteps(m);
    for (const char* p : tables::kPolarNames) {
        const Value P(p);
        const List& polDR = caliList(dr.at(p), 2);
        const double drLo = polDR[0].asFloat(), drHi = polDR[1].asFloat();
        const Value& refPart = citem(ref, P);
        const Value& kit = citem(t.kitOffsets, P);
        Value& devPart = item(dev, P);
        // The map holds the number of boards on each chain. Boards count from 0 here and from 1 in
        // the calibration keys, so i = 0 reads BOARD_1.
        for (int64_t i = 0; i < chainIcMap[n]; ++i) {
            const Value I(i);
            const tables::CaliMap& b =
                caliMap(*t.table, "BOARD_" + std::to_string(i + 1)).mapAt(modeName).mapAt(p);
            if (debug)
                logger_.debug(
                    "%s-cfg%d: %s-%s c%d/ic%d",
                    {Value(op), Value(static_cast<int64_t>(k)), Value(modeName), P, N, I});
            const List& offsets = caliList(caliAt(b, "OFFSET"), m);
            // Read through const references: nothing of the reference is copied.
            const Value& phases = at(refPart, {kPhase, N, I});
            const Value& gains = at(refPart, {kGain, N, I});
            const Value& disables = at(refPart, {kDisable, N, I});
            // Start values outside the expected gains, so that the first channel replaces both.
            double mn = 99, mx = -99;
            for (std::size_t ch = 0; ch < m; ++ch) {
                const Value H(static_cast<int64_t>(ch));
                // User phase, kit offset and calibration offset add up in degrees. The kit list
                // runs on over the boards while the calibration list belongs to one board: with
                // four channels per board, channel 2 of board index 1 is kit entry 6 but
                // calibration entry 2.
                const double sum =
                    citem(phases, H).asFloat() +
                    citem(kit, Value(i * numChannelPerIc + static_cast<int64_t>(ch))).asFloat() +
                    offsets[ch].asFloat();
                if (!std::isfinite(sum)) raise(Error::Kind::ValueError, "phase is not a number");
                double deg = phaseDegShift(sum, 5, false);
                // A full turn equals 0 degrees; left at 360 it would give step 64, one past the
                // last step.
                if (deg >= 360.0) deg = 0.0;
                // The step is cut, not rounded: 95 degrees is 16.9 steps and becomes 16.
                phaseSteps[ch] = truncated(deg / kPhaseStep);
                if (debug)
                    logger_.debug("%d: Phase deg/step = %6.1f/%2d",
                                  {H, Value(deg), Value(phaseSteps[ch])});
                const double g = citem(gains, H).asFloat();
                if (g < mn) mn = g;
                if (g > mx) mx = g;
            }
            // Captures mn and mx by reference and builds the text only when a debug line or a
            // refusal asks for it.
            auto range = [&] { return py::percentFormat("{%.1f ~ %.1f}", {Value(mn), Value(mx)}); };
            if (debug)
                logger_.debug("gain range %s between DR: %s",
                              {Value(range()), Value(py::repr(Value(polDR)))});
            if (mn < drLo || mx > drHi)
                throw Refusal{RetType::fail(RetCode::ERROR_BF_BEAM,
                                            "[" + op + "] Invalid gain range " + range() +
                                                " between DR: " + py::repr(Value(polDR)))};
            const double eleDR = caliNumber(caliAt(b, "ELEDR"));
            // Both ends can lie inside DR while the channels are still too far apart for one
            // common gain, so the spread has a limit of its own.
            if (mx - mn > eleDR)
                throw Refusal{RetType::fail(
                    RetCode::ERROR_BF_BEAM,
                    op + ": Invalid gain range " + range() +
                        " due to exceed the eleDR: " + py::percentFormat("%f", {Value(eleDR)}))};
            const double comTop = caliList(caliAt(b, "COMDR"), 2)[1].asFloat();
            // The common gain follows the lowest channel but stops at the top of COMDR; the
            // elements supply the rest, so no element has to go below the common gain.
            const double comGain = mn > comTop ? comTop : mn;
            // Steps count down from the top in halves: with a top of 10 and a common gain of 7.5
            // the step is 5.
            const int64_t comStep = truncated((comTop - comGain) * 2);
            // Being cut, a distance of 7.9 below the top still gives step 15, while 8 gives 16 and
            // is refused.
            if (comStep < 0 || comStep > 15)
                throw Refusal{RetType::fail(RetCode::ERROR_BF_BEAM, op + ": Invalid com step")};
            if (debug) logger_.debug("Com gain/step = %.1f/%d", {Value(comGain), Value(comStep)});
            List devDisable, devGain, devPhase;
            devDisable.reserve(m);
            devGain.reserve(m);
            devPhase.reserve(m);
            for (std::size_t ch = 0; ch < m; ++ch) {
                const Value H(static_cast<int64_t>(ch));
                const double ele = citem(gains, H).asFloat() - comGain;
                // Element steps run the other way: no extra gain is step 15, 3 above the common
                // gain is step 9, and 7.5 above is step 0.
                const int64_t eleStep = 15 - truncated(ele * 2);
                if (debug)
                    logger_.debug("%d: Element gain/step = %.1f/%d",
                                  {H, Value(ele), Value(eleStep)});
                // A gain spread within ELEDR can still end here when the common gain was capped:
                // with a top of 10 and a channel at 18.5, 15 - 17 gives -2.
                if (eleStep < 0 || eleStep > 15)
                    throw Refusal{
                        RetType::fail(RetCode::ERROR_BF_BEAM,
                                      op + ": Invalid element step: " + std::to_string(eleStep))};
                // The device store holds device values: a switch is 0 or 1.
                devDisable.emplace_back(static_cast<int64_t>(py::truthy(citem(disables, H))));
                devGain.emplace_back(eleStep);
                devPhase.emplace_back(phaseSteps[ch]);
            }
            // The converted phases go back into a reference the caller keeps.
            if (phasesBack) {
                // phasesBack may be the same object as ref, so this write has to follow the last
                // read of the board's phases. Afterwards the caller's list holds steps; converting
                // it again would read them as degrees.
                List steps(devPhase);
                item(item(item(item(*phasesBack, P), kPhase), N), I) = Value(std::move(steps));
            }
            item(item(item(devPart, kDisable), N), I) = Value(std::move(devDisable));
            item(item(item(devPart, kGain), N), I) = Value(std::move(devGain));
            item(item(item(devPart, kPhase), N), I) = Value(std::move(devPhase));
            // One common step per board, where the three entries above hold a list with one value
            // per channel.
            item(item(item(devPart, kCom), N), I) = Value(comStep);
        }
    }
}

}  // namespace qrn::devices

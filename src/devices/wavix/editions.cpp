// Values of the box's editions and the board, and the board's own TC write.
#include "devices/wavix/editions.h"

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/operation.h"
#include "devices/base/py_texts.h"

namespace qrn::devices {

// Builds the drivers of the box and board families by filling in values on the Wavix base, and
// adds a checked write of one board's TC steps. Construction has a fixed order: setFamily sets the
// geometry, setEdition sizes the TC defaults from it, and finishConstruction later queries the
// firmware and fills supportDevTypes from what setEdition stored. setTCConfig changes tcConfig in
// place, sends the chain, and puts the old steps back if they are not taken.
void WavixFamily::setFamily(std::string module, int64_t boards, bool reversedWire) {
    familyModule_ = std::move(module);
    numBoard = boards;
    numIcPerBoard = 1;
    numChannelPerIc = 4;
    icOrder.clear();
    // Maps a board position to its wire position: four boards give {3, 2, 1, 0} when reversed and
    // {0, 1, 2, 3} otherwise. The clear above matters because the base class starts the list with
    // one entry.
    for (int64_t i = 0; i < boards; ++i) icOrder.push_back(reversedWire ? boards - 1 - i : i);
    chainIcMap = {boards};
}

// Must run after setFamily, because chainIcMap decides the nesting of chain, IC and steps: {4}
// with steps {8, 6, 2, 11} gives one chain of four ICs, each with its own [8, 6, 2, 11]. Only the
// default is written here; tcConfig stays as it is.
void WavixFamily::setEdition(int64_t freqGHz, std::vector<int64_t> tcSteps,
                             std::vector<DevType> accepted) {
    edition_ = true;
    freq = Value(freqGHz);
    // Every IC holds a list of its own, so writing one board's steps leaves the others.
    List chains;
    for (int64_t n : chainIcMap) {
        List ics;
        for (int64_t i = 0; i < n; ++i) {
            List steps;
            for (int64_t s : tcSteps) steps.push_back(Value(s));
            ics.push_back(Value(std::move(steps)));
        }
        chains.push_back(Value(std::move(ics)));
    }
    tcConfigDefault = Value(std::move(chains));
    accepted_ = std::move(accepted);
}

void WavixFamily::finishConstruction(const std::string& className) {
    queryFirmware();
    logger_.debug("%s init", {Value(familyModule_)});
    const int64_t own = f_.devtype;
    // This check follows queryFirmware, so the firmware has already been asked when an unknown
    // type raises.
    if (!enumInfoOf(DevType{})->memberName(own))
        raise(Error::Kind::ValueError, std::to_string(own) + " is not a valid VKLDevType");
    Dict types;
    // The device's own type is entered whether or not the edition lists it, so an object without
    // an edition ends up with this one entry.
    types.set(Value(EnumMember{enumInfoOf(DevType{}), own}), Value(own));
    if (edition_) {
        logger_.debug("%s init", {Value(className)});
        for (DevType t : accepted_) types.set(Value(t), Value(static_cast<int64_t>(t)));
    }
    supportDevTypes = Value(std::move(types));
}

// Checks run before anything is written, from the shape of the argument inward to the position in
// tcConfig. A wrong step count or a non-integer step returns a failed RetType, while a position
// outside the lists raises IndexError.
RetType WavixFamily::setTCConfig(const Value& config, int64_t board) {
    if (!config.isList()) pytext::wrongType("config", "list", config);
    const List& steps = config.asList();
    if (steps.size() != 4) {
        RetType r = RetType::fail(RetCode::ERROR_BF_TC,
                                  "Wrong TC config list, please follow to [TXC,TXQ,RXC,RXQ]");
        logger_.error("%s", {r.msg});
        return r;
    }
    // Steps go out as decimal text: anything but an integer could add fields or lines.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].isInt()) {
            // The position doubles as the TCField value, so index 0 is reported as TXC and index 3
            // as RXQ.
            std::string field(*enumInfoOf(TCField{})->memberName(static_cast<int64_t>(i)));
            if (steps[i].kind() == Value::Kind::BigInt)
                pytext::outOfRange("TC step " + field, steps[i]);
            RetType r = RetType::fail(
                RetCode::ERROR_BF_TC,
                "TC step " + field + " must be an integer, not " + py::typeName(steps[i]));
            logger_.error("%s", {r.msg});
            return r;
        }
    }
    auto [chain, ic] = convertBoard(board);
    // Board numbers of 0 or below count from the end, as list indexing does.
    const auto n = static_cast<int64_t>(icOrder.size());
    // With four boards, an ic of -1 becomes 3, the last position; -5 becomes -1 and raises on the
    // next line.
    if (ic < 0) ic += n;
    if (ic < 0 || ic >= n) raise(Error::Kind::IndexError, "list index out of range");
    const int64_t wire = icOrder[static_cast<std::size_t>(ic)];
    // tcConfig starts as an empty list, so a call made before it is filled ends here with nothing
    // sent.
    if (!tcConfig.isList() || chain >= static_cast<int64_t>(tcConfig.asList().size()))
        raise(Error::Kind::IndexError, "list index out of range");
    Value& chainCfg = tcConfig.asList()[static_cast<std::size_t>(chain)];
    if (!chainCfg.isList() || wire >= static_cast<int64_t>(chainCfg.asList().size()))
        raise(Error::Kind::IndexError, "list index out of range");
    Value& entry = chainCfg.asList()[static_cast<std::size_t>(wire)];
    if (!entry.isList() || entry.asList().size() < 4)
        raise(Error::Kind::IndexError, "list index out of range");
    // Copied before the loop overwrites the entry, because the undo step needs the old four
    // values.
    const List before = entry.asList();
    for (std::size_t i = 0; i < 4; ++i) entry.asList()[i] = steps[i];
    // The device did not take the steps (or host code stopped the exchange): keep what it
    // still runs with.
    return undoUnlessTaken([&, c = chain] { return setTCChainConfig(Value(c)); },
                           [&, at = static_cast<std::size_t>(chain)] {
                               // Looks the entry up again from tcConfig instead of keeping the
                               // earlier reference, which would dangle if the lists were replaced
                               // during the exchange.
                               Value& again =
                                   tcConfig.asList()[at].asList()[static_cast<std::size_t>(wire)];
                               for (std::size_t i = 0; i < 4; ++i) again.asList()[i] = before[i];
                           });
}

WavixLite::WavixLite(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixFamily(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setFamily("DevWavixLite", 1, false);
}
WavixLite28A::WavixLite28A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixLite(std::move(sn), std::move(address), devtype, std::move(conn)) {
    // The WavixLite constructor has already set one board, so the default becomes [[[8, 6, 2,
    // 11]]].
    setEdition(
        28, {8, 6, 2, 11},
        {DevType::DEV_TESSEL_28A, DevType::DEV_WAVIX_LITE_28A, DevType::DEV_WAVIX_LITE_28A_KX});
}
WavixLite26A::WavixLite26A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixLite(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setEdition(26, {8, 6, 2, 11}, {DevType::DEV_TESSEL_26A});
}
WavixLite39A::WavixLite39A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixLite(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setEdition(39, {9, 20, 6, 23}, {DevType::DEV_TESSEL_39A});
}

WavixOne::WavixOne(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixFamily(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setFamily("DevWavixOne", 4, true);
}
WavixOne26A::WavixOne26A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixOne(std::move(sn), std::move(address), devtype, std::move(conn)) {
    // With an empty list the edition line is still logged, but supportDevTypes holds just the
    // device's own type.
    setEdition(26, {8, 6, 2, 11}, {});
}
WavixOne28A::WavixOne28A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixOne(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setEdition(28, {8, 6, 2, 11}, {DevType::DEV_WAVIX_ONE_28A, DevType::DEV_WAVIX_ONE_28A_KX});
}
WavixOne39A::WavixOne39A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixOne(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setEdition(39, {9, 20, 6, 23}, {});
}

Tessel::Tessel(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : WavixFamily(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setFamily("DevTessel", 1, false);
    loadBeamTable = false;
}
Tessel28A::Tessel28A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : Tessel(std::move(sn), std::move(address), devtype, std::move(conn)) {
    // Accepts the two Lite 28A types, as WavixLite28A in turn accepts DEV_TESSEL_28A.
    setEdition(28, {8, 6, 2, 11}, {DevType::DEV_WAVIX_LITE_28A, DevType::DEV_WAVIX_LITE_28A_KX});
}
Tessel26A::Tessel26A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : Tessel(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setEdition(26, {8, 6, 2, 11}, {DevType::DEV_WAVIX_LITE_26A});
}
Tessel39A::Tessel39A(std::string sn, std::string address, int64_t devtype, ObjectPtr conn)
    : Tessel(std::move(sn), std::move(address), devtype, std::move(conn)) {
    setEdition(39, {9, 20, 6, 23}, {DevType::DEV_WAVIX_LITE_39A});
}

const MethodTable& Tessel::methodTable() const {
    // Built once on first use and shared by later calls. It starts from a copy of the Wavix table,
    // so the inherited names stay and the base table is not changed.
    static const MethodTable table = [] {
        MethodTable t = wavixMethodTable();
        // The default board of 1 repeats the one in the header declaration; change both together.
        t.add(op("setTCConfig", &WavixFamily::setTCConfig, {"config", addressArg("board", 1)}));
        t.document({
            {"setTCConfig",
             "Set the temperature-compensation steps config = [TXC, TXQ, RXC, RXQ] of board."},
        });
        return t;
    }();
    return table;
}

}  // namespace qrn::devices

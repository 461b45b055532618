// The beamformer box's own part of the device state (docs/architecture.md, "Device
// state format").
#include <algorithm>
#include <array>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/wavix/wavix.h"
#include "tables/aakit_table.h"
#include "tables/beam_table.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

namespace {

// The closed set of fields that restoreDriverState() accepts. A field added to driverState() must
// be added here as well, or a state saved by this class is refused on restore. The array size has
// to follow the list: a larger number would leave null pointers at the end, which std::find would
// then compare with a string.
constexpr std::array<const char*, 25> kKeys = {"num_board",
                                               "num_ic_per_board",
                                               "num_channel_per_ic",
                                               "num_channel_per_row",
                                               "num_polarization",
                                               "beam_storage_limit",
                                               "beam_saving_count",
                                               "ic_order",
                                               "chain_ic_map",
                                               "pre_load_table",
                                               "load_beam_table",
                                               "is_custom_calibration",
                                               "fw_ver",
                                               "freq",
                                               "aakit_name",
                                               "rf_mode",
                                               "support_dev_types",
                                               "tc_config_default",
                                               "tc_config",
                                               "dev_config",
                                               "ui_config",
                                               "cali_mgt",
                                               "aakit_mgt",
                                               "beam_mgt",
                                               "dfu_support"};

Value intList(const std::vector<int64_t>& v) {
    List out;
    for (int64_t i : v) out.emplace_back(i);
    return Value(std::move(out));
}

// One element of another type rejects the whole list, and an empty list gives an empty vector.
// `what` only serves the error text.
std::vector<int64_t> intsOf(const Value& v, const char* what) {
    if (!v.isList()) raise(Error::Kind::TypeError, std::string(what) + " must be a list");
    std::vector<int64_t> out;
    for (const Value& i : v.items()) {
        if (!i.isInt()) raise(Error::Kind::TypeError, std::string(what) + " holds integers");
        out.push_back(i.asInt());
    }
    return out;
}

int64_t intOf(const Value& v, const char* what) {
    if (!v.isInt()) raise(Error::Kind::TypeError, std::string(what) + " must be an int");
    return v.asInt();
}

bool boolOf(const Value& v, const char* what) {
    if (!v.isBool()) raise(Error::Kind::TypeError, std::string(what) + " must be a bool");
    return v.asBool();
}

// A missing key is a ValueError, while the type helpers above raise TypeError. A key that is
// present with None passes, so callers decide whether None is allowed. The reference points into
// `d` and lasts only as long as that dict keeps the entry.
const Value& fieldOf(const Dict& d, const char* key, const char* what) {
    const Value* v = d.find(Value(key));
    if (!v) raise(Error::Kind::ValueError, std::string(what) + " lacks '" + key + "'");
    return *v;
}

}  // namespace

// Builds a flat dict of plain fields plus one entry for each of the three table managers. A
// manager is saved as its own state() extended with the arguments needed to construct it again,
// because restoreDriverState() first makes a new manager from those and then hands it the saved
// state. Every key is written even when its value is None, since the restore treats an absent key
// as an error.
Value Wavix::driverState() const {
    Dict s;
    auto put = [&](const char* k, Value v) { s.set(Value(k), std::move(v)); };
    put("num_board", Value(numBoard));
    put("num_ic_per_board", Value(numIcPerBoard));
    put("num_channel_per_ic", Value(numChannelPerIc));
    put("num_channel_per_row", Value(numChannelPerRow));
    put("num_polarization", Value(numPolarization));
    put("beam_storage_limit", Value(beamStorageLimit));
    put("beam_saving_count", Value(beamSavingCount));
    put("ic_order", intList(icOrder));
    put("chain_ic_map", intList(chainIcMap));
    put("pre_load_table", Value(preLoadTable));
    put("load_beam_table", Value(loadBeamTable));
    put("is_custom_calibration", Value(isCustomCalibration));
    // Saved as text; the restore parses it back through the Ver constructor.
    put("fw_ver", Value(fwVer_.str()));
    put("dfu_support", Value(dfuSupport_));
    // May be None after setOperatingFreq() dropped the calibration table, and the restore accepts
    // that.
    put("freq", freq);
    put("aakit_name", aakitName);
    put("rf_mode", rfMode);
    put("support_dev_types", supportDevTypes);
    put("tc_config_default", tcConfigDefault);
    put("tc_config", tcConfig);
    put("dev_config", devConfig);
    put("ui_config", uiConfig);
    // layout, support_polar and web_mode are constructor arguments of the manager. The restore
    // also takes "freq" from this dict, so the manager's own state() has to supply that key.
    if (caliMgt) {
        Dict c = caliMgt->state().asDict();
        c.set(Value("layout"),
              Value::tuple({Value(caliMgt->numBoard()), Value(caliMgt->numIcPerBoard()),
                            Value(caliMgt->numChannelPerIc())}));
        c.set(Value("support_polar"), Value(caliMgt->supportPolar()));
        c.set(Value("web_mode"), Value(caliMgt->webMode()));
        put("cali_mgt", Value(std::move(c)));
    } else {
        // None records that there was no manager, which the restore turns back into a null
        // pointer.
        put("cali_mgt", Value());
    }
    // The added keys are the five constructor arguments that loadAAKitTable() otherwise derives
    // from the box.
    if (aakitMgt) {
        Dict k = aakitMgt->state().asDict();
        k.set(Value("devtype"), Value(aakitMgt->devtype()));
        k.set(Value("total_ch"), Value(aakitMgt->totalChannels()));
        k.set(Value("num_polar"), Value(aakitMgt->numPolarization()));
        k.set(Value("support_dev"), intList(aakitMgt->supportDevs()));
        k.set(Value("web_mode"), Value(aakitMgt->isWebMode()));
        put("aakit_mgt", Value(std::move(k)));
    } else {
        put("aakit_mgt", Value());
    }
    if (auto own = nativeBeamManager()) {
        // The driver's own manager goes as its state; a manager the host set, as it is.
        Dict b = own->state().asDict();
        b.set(Value("sn"), Value(own->sn()));
        // Already a Value, so it goes in unwrapped; the restore insists that it is an integer.
        b.set(Value("devtype"), own->devtype());
        b.set(Value("num_beam"), Value(own->numBeam()));
        const tables::RfLayout& l = own->layout();
        b.set(Value("layout"),
              Value::tuple({Value(l.boards), Value(l.icsPerBoard), Value(l.channelsPerIc)}));
        b.set(Value("web_mode"), Value(own->webMode()));
        put("beam_mgt", Value(std::move(b)));
    } else {
        // A host's manager stays a live object reference here, so such a state is not made of
        // plain data alone. The restore tells the two forms apart by isObject().
        put("beam_mgt", beamMgt ? Value(beamMgt) : Value());
    }
    return Value(std::move(s));
}

// Works in stages: refuse unknown fields, read and check the plain ones into locals, build new
// managers from their saved arguments, then assign to the members. New checks belong before the
// first assignment. The box itself is not contacted, so the members describe the saved state and
// not what the device currently holds.
void Wavix::restoreDriverState(const Value& state) {
    if (!state.isDict()) raise(Error::Kind::TypeError, "a Wavix state must be a dict");
    const Dict& s = state.asDict();
    // Unknown keys are errors rather than ignored, so a state with one extra field is refused as a
    // whole.
    for (const auto& [key, v] : s)
        if (!key.isStr() || std::find(kKeys.begin(), kKeys.end(), key.asStr()) == kKeys.end())
            raise(Error::Kind::ValueError, "unknown Wavix state field: " + py::repr(key));
    // Returns references into `state`, without copying; absent fields raise ValueError with the
    // field's name.
    auto get = [&](const char* k) -> const Value& { return fieldOf(s, k, "Wavix state"); };

    // Everything is read and built first, so a bad state leaves the object as it was.
    const int64_t boards = intOf(get("num_board"), "num_board");
    const int64_t ics = intOf(get("num_ic_per_board"), "num_ic_per_board");
    const int64_t channels = intOf(get("num_channel_per_ic"), "num_channel_per_ic");
    const int64_t perRow = intOf(get("num_channel_per_row"), "num_channel_per_row");
    const int64_t pols = intOf(get("num_polarization"), "num_polarization");
    const int64_t storage = intOf(get("beam_storage_limit"), "beam_storage_limit");
    const int64_t saving = intOf(get("beam_saving_count"), "beam_saving_count");
    std::vector<int64_t> order = intsOf(get("ic_order"), "ic_order");
    std::vector<int64_t> chains = intsOf(get("chain_ic_map"), "chain_ic_map");
    const bool preLoad = boolOf(get("pre_load_table"), "pre_load_table");
    const bool loadBeam = boolOf(get("load_beam_table"), "load_beam_table");
    const bool custom = boolOf(get("is_custom_calibration"), "is_custom_calibration");
    const bool dfu = boolOf(get("dfu_support"), "dfu_support");
    // The version is parsed here, among the checks, so that text the constructor might reject is
    // met before any member changes.
    if (!get("fw_ver").isStr()) raise(Error::Kind::TypeError, "fw_ver must be a str");
    Ver fw(get("fw_ver").asStr());
    // None: a box whose table was dropped.
    if (!get("freq").isNumber() && !get("freq").isNone())
        raise(Error::Kind::TypeError, "freq must be a number or None");
    // Only the container is checked. The values have to be integers too, because loadAAKitTable()
    // reads each of them with asInt().
    if (!get("support_dev_types").isDict())
        raise(Error::Kind::TypeError, "support_dev_types must be a dict");
    // The nested shape is not examined here. The TC code indexes tc_config by chain, then IC, then
    // step, so the inner lists must match chain_ic_map and ic_order.
    for (const char* k : {"tc_config_default", "tc_config"})
        if (!get(k).isList()) raise(Error::Kind::TypeError, std::string(k) + " must be a list");
    for (const char* k : {"dev_config", "ui_config"})
        if (!get(k).isDict()) raise(Error::Kind::TypeError, std::string(k) + " must be a dict");
    // Any enum member passes; whether it is one of the RF modes is not tested here.
    const Value& mode = get("rf_mode");
    if (!mode.isNone() && !mode.isEnum())
        raise(Error::Kind::TypeError, "rf_mode must be a mode member or None");

    // Stays null when the state holds None, and that null is assigned at the end like a real
    // manager would be.
    std::shared_ptr<tables::CalibrationTableManager> cali;
    if (const Value& c = get("cali_mgt"); !c.isNone()) {
        if (!c.isDict()) raise(Error::Kind::TypeError, "cali_mgt must be a dict or None");
        const Dict& cd = c.asDict();
        Value layout = fieldOf(cd, "layout", "calibration state");
        cali = std::make_shared<tables::CalibrationTableManager>(
            f_.sn, fieldOf(cd, "freq", "calibration state"), [&] { return layout; },
            boolOf(fieldOf(cd, "support_polar", "calibration state"), "support_polar"),
            boolOf(fieldOf(cd, "web_mode", "calibration state"), "web_mode"), false);
        // Receives the complete dict, including the constructor arguments that driverState() added
        // to it.
        cali->restoreState(c);
    }
    std::shared_ptr<tables::AAKitTableManager> kit;
    if (const Value& k = get("aakit_mgt"); !k.isNone()) {
        if (!k.isDict()) raise(Error::Kind::TypeError, "aakit_mgt must be a dict or None");
        const Dict& kd = k.asDict();
        // All arguments come from the saved kit state and not from the box: total_ch, for
        // instance, is taken as stored and not recomputed from boards, ICs and channels as
        // loadAAKitTable() does.
        kit = std::make_shared<tables::AAKitTableManager>(
            intOf(fieldOf(kd, "devtype", "kit state"), "devtype"),
            intOf(fieldOf(kd, "total_ch", "kit state"), "total_ch"),
            intOf(fieldOf(kd, "num_polar", "kit state"), "num_polar"),
            intsOf(fieldOf(kd, "support_dev", "kit state"), "support_dev"),
            boolOf(fieldOf(kd, "web_mode", "kit state"), "web_mode"));
        kit->restoreState(k);
    }
    ObjectPtr beam;
    // Three forms are possible: an object is a host's manager and is taken over as it is, None
    // leaves the pointer null, and a dict is the state of the driver's own manager, which is built
    // anew.
    if (const Value& b = get("beam_mgt"); b.isObject()) {
        beam = b.asObject();
    } else if (!b.isNone()) {
        if (!b.isDict())
            raise(Error::Kind::TypeError, "beam_mgt must be a dict, an object or None");
        const Dict& bd = b.asDict();
        const Value& sn = fieldOf(bd, "sn", "beam table state");
        if (!sn.isStr()) raise(Error::Kind::TypeError, "sn must be a str");
        const Value& devtype = fieldOf(bd, "devtype", "beam table state");
        // Called for its type check alone; the manager receives the Value itself.
        intOf(devtype, "devtype");
        const Value& l = fieldOf(bd, "layout", "beam table state");
        // The order is the one driverState() wrote: boards, ICs per board, channels per IC. A
        // saved (2, 4, 8) therefore means 2 boards with 4 ICs each and 8 channels per IC.
        if (!l.isTuple() || l.items().size() != 3)
            raise(Error::Kind::TypeError, "layout must be a tuple of three ints");
        const tables::RfLayout layout{intOf(l.items()[0], "layout"), intOf(l.items()[1], "layout"),
                                      intOf(l.items()[2], "layout")};
        // The saved dict goes along as the last argument, so there is no separate restoreState()
        // call as with the other two managers.
        beam = makeBeamManager(
            sn.asStr(), devtype, intOf(fieldOf(bd, "num_beam", "beam table state"), "num_beam"),
            layout, boolOf(fieldOf(bd, "web_mode", "beam table state"), "web_mode"), b);
    }

    // The members change from here on, so a check added below this point could stop with the
    // object half restored.
    numBoard = boards;
    numIcPerBoard = ics;
    numChannelPerIc = channels;
    numChannelPerRow = perRow;
    numPolarization = pols;
    beamStorageLimit = storage;
    beamSavingCount = saving;
    icOrder = std::move(order);
    chainIcMap = std::move(chains);
    preLoadTable = preLoad;
    loadBeamTable = loadBeam;
    isCustomCalibration = custom;
    dfuSupport_ = dfu;
    fwVer_ = std::move(fw);
    freq = get("freq");
    aakitName = get("aakit_name");
    rfMode = mode;
    supportDevTypes = get("support_dev_types");
    tcConfigDefault = get("tc_config_default");
    tcConfig = get("tc_config");
    devConfig = get("dev_config");
    uiConfig = get("ui_config");
    // A null pointer replaces the old manager as well: restoring a state saved without one drops
    // the manager this object had.
    caliMgt = std::move(cali);
    aakitMgt = std::move(kit);
    beamMgt = std::move(beam);
}

}  // namespace qrn::devices

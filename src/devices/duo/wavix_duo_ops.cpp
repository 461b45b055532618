// The dual-polarisation box's operations by name, in the order the class declares them.
// Polarisations, modes and paths stay generic values: a member or what int() takes.
#include "devices/base/operation.h"
#include "devices/duo/wavix_duo.h"

namespace qrn::devices {

// Every box object hands out the same table, so an entry holds no object of its own; the WavixDuo
// to act on is passed in when an operation is called.
const MethodTable& WavixDuo::methodTable() const {
    return wavixDuoMethodTable();
}

// Builds the table in three layers: the operations common to all devices, the fast-beam ones, then
// the box's own. A new box operation needs an op() entry here, and a line in the document() list
// if it is to carry a help text.
const MethodTable& wavixDuoMethodTable() {
    // A function-local static runs its initialiser once, on the first call, and C++ makes
    // concurrent first callers wait for it. The table is const afterwards, so later calls only
    // read it.
    static const MethodTable table = [] {
        using W = WavixDuo;
        MethodTable t = deviceMethodTable();
        // The template is instantiated with WavixDuo, so these entries call the box's own members
        // rather than those of a base class.
        fastbeam::addFastBeamOps<W>(t);
        // A bare name is a required argument and a {name, value} pair an optional one: setLoFreq
        // called without arguments sends 21000000 kHz, that is 21 GHz. Names and defaults belong
        // to the interface, because callers may pass arguments by keyword. An empty Value()
        // default lets the method tell an omitted offset from a given 0. The two step conversions
        // are static functions, so small lambdas take the object and ignore it.
        const std::vector<Method> ops = {
            op("_initDevCmd", &W::initDevCmd, {}),
            op("_dB2Step",
               [](W&, double dB, const std::string& ic) { return Value(W::dB2Step(dB, ic)); },
               {"dB", "ic"}),
            op("_Deg2Step", [](W&, double deg) { return Value(W::deg2Step(deg)); }, {"deg"}),
            op("_validate_not_external_control", &W::validateNotExternalControl, {}),
            // The gate of the fast-beam operations, for the module's wrapper factory.
            op("_checkFBSSupport", &W::checkFBSSupport, {}),
            op("getSysStatus", &W::getSysStatus, {}),
            op("setLoFreq", &W::setLoFreq, {{"lo_freq", Value(21000000)}}),
            op("getLoFreq", &W::getLoFreq, {}),
            op("getLoStatus", &W::getLoStatus, {}),
            op("setRFFreq", &W::setRFFreq, {{"rf_freq", Value(28000000)}}),
            op("getRFFreq", &W::getRFFreq, {}),
            op("setRefSource", &W::setRefSource, {{"source", Value(0)}}),
            op("getRefSource", &W::getRefSource, {}),
            op("setRFMode", &W::setRFMode, {"rf_mode"}),
            op("getRFMode", &W::getRFMode, {}),
            op("getUdRange", &W::getUdRange, {}),
            op("setUdGain", &W::setUdGain, {"polar", "rf_mode", "gain_db"}),
            op("checkHarmonic", &W::checkHarmonic, {"lo_freq", "if_freq", "bandwidth"}),
            op("getAntEleEirpList", &W::getAntEleEirpList, {"tmode"}),
            op("getBficPdetList", &W::getBficPdetList, {"tmode"}),
            op("getBeamAngle", &W::getBeamAngle, {"polar", "rf_mode"}),
            op("_setAzElBeam", &W::setAzElBeam,
               {"tmode", "azimuth", "elevation", "gain_db", {"offset", Value()}}),
            op("_setThetaPhiBeam", &W::setThetaPhiBeam,
               {"tmode", "theta", "phi", "gain_db", {"offset", Value()}}),
            op("setBeamAngle", &W::setBeamAngle,
               {"polar", "rf_mode", "angle", {"gain_db", Value(0)}}),
            op("setBficConfig", &W::setBficConfig, {"config"}),
            op("setAllBficEnable", &W::setAllBficEnable, {"polar", "rf_mode", "enable"}),
            op("estimateEIRP", &W::estimateEIRP, {"polar"}),
            // `data` stays a generic value: the import checks each map and text itself.
            op("setFastBeamConfig", &W::setFastBeamConfig, {"data"}),
        };
        // Entries go in one by one, which keeps the order of the list above.
        for (const Method& m : ops) t.add(m);
        // Texts are matched to operations by name, so this comes after the entries are added, and
        // a renamed operation must be renamed here as well. The operations whose names start with
        // an underscore get no text in this list.
        t.document({
            {"getSysStatus", "The system status of the box."},
            {"setLoFreq", "Set the local-oscillator frequency lo_freq (kHz)."},
            {"getLoFreq", "The local-oscillator frequency (kHz)."},
            {"getLoStatus", "The local-oscillator lock status."},
            {"setRFFreq", "Set the RF frequency rf_freq (kHz)."},
            {"getRFFreq", "The RF frequency (kHz)."},
            {"setRefSource", "Set the reference-clock source (by its value)."},
            {"getRefSource", "The reference-clock source."},
            {"setRFMode", "Set the RF mode (an RFMode member or its value)."},
            {"getRFMode", "The RF mode."},
            {"getUdRange", "The converter gain range (dB)."},
            {"setUdGain", "Set the converter gain gain_db (dB) of polar in rf_mode."},
            {"checkHarmonic",
             "Whether harmonics of lo_freq and if_freq (kHz) fall into bandwidth (kHz)."},
            {"getAntEleEirpList", "The EIRP estimate per antenna element in tmode."},
            {"getBficPdetList", "The power-detector readings of the beamformer ICs in tmode."},
            {"getBeamAngle", "The beam angle of polar in rf_mode."},
            {"setBeamAngle",
             "Steer the beam of polar in rf_mode to angle (AzElAngle or ThetaPhiAngle, degrees) "
             "with gain_db (dB)."},
            {"setBficConfig", "Configure the beamformer ICs (a BFICConfig or its nested dict)."},
            {"setAllBficEnable", "Switch every beamformer IC of polar in rf_mode on or off."},
            {"estimateEIRP", "Estimate the EIRP of polar."},
            {"setFastBeamConfig",
             "Import a fast beam configuration (beams and gains) into the beam-set manager."},
        });
        return t;
    }();
    // The reference stays valid until the program ends, so callers may keep it.
    return table;
}

}  // namespace qrn::devices

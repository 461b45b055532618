// qrncore.vkldev.DevWavixDuo: the dual-polarisation box family's registration, the driver
// class, its private enumerations and the path conversion. The operations are reached by
// name through Device.__getattr__.
#include <pybind11/stl.h>

#include "bindings.h"
#include "devices/base.h"
#include "devices/duo/bfic_config.h"
#include "devices/duo/register.h"
#include "devices/duo/wavix_duo.h"
#include "ints.h"

namespace qrnpy {

namespace {

using qrn::devices::WavixDuo;

// Both text arguments of the constructor pass through here. The parameter name in what ends up in
// the message, so an int given for sn reads "sn must be str, not int".
std::string textOf(py::handle v, const char* what) {
    // The explicit test is needed because pybind11's cast to std::string also takes bytes; without
    // it b"abc" would pass as text.
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " +
                             py::type::handle_of(v).attr("__name__").cast<std::string>());
    return v.cast<std::string>();
}

}  // namespace

void bindWavixDuo(py::module_& m, py::module_&) {
    using namespace qrn::devices;
    registerWavixDuoFamily();
    // The value-initialised enumerators only pick the enumInfoOf overload by type; their values
    // are not used.
    for (const qrn::EnumInfo* e :
         {enumInfoOf(DuoTMode{}), enumInfoOf(DuoLoStatus{}), enumInfoOf(DuoRefStatus{}),
          enumInfoOf(DuoSysStatus{}), enumInfoOf(DuoRefSource{})})
        registerEnum(m, e);

    m.def(
        "_PolTRx2TMode",
        [](py::object pol, py::object rfMode) {
            // Both arguments go through fromPy unchecked, so the refusal of an unknown pair comes
            // from polTRx2TMode itself.
            qrn::devices::DuoTMode t = duo::polTRx2TMode(fromPy(pol), fromPy(rfMode));
            return enumMember(enumInfoOf(t), static_cast<int64_t>(t));
        },
        py::arg("pol"), py::arg("rf_mode"),
        "The signal path of a polarisation and an RF mode; ValueError for any other pair.");

    // The configuration records: built by field name like dataclasses.
    auto kwargsOf = [](const py::kwargs& kw) {
        // Keeps the keywords in call order as name and value pairs. It reads Python objects, so it
        // must run with the GIL held.
        Kwargs out;
        for (auto [k, v] : kw) out.emplace_back(py::str(k).cast<std::string>(), fromPy(v));
        return out;
    };
    auto argsOf = [](const py::args& a) {
        Args out;
        for (py::handle v : a) out.push_back(fromPy(v));
        return out;
    };
    // pybind11 needs qrn::Object registered before this line, with the same shared_ptr holder. In
    // both records the setters replace a whole member with the converted value, while the getters
    // hand out a readOnlyCopy of it.
    py::class_<BficIcConfig, qrn::Object, std::shared_ptr<BficIcConfig>>(
        m, "BFICICConfig", "Configuration of one beamformer IC: channel switches, gains, phases.")
        .def(py::init([=](py::args a, py::kwargs kw) {
            // The lambda captures the two converters by value, because the binding lives on after
            // bindWavixDuo has returned.
            return BficIcConfig::fromFields(argsOf(a), kwargsOf(kw));
        }))
#define QRN_FIELD(name, member)                                             \
    def_property(                                                           \
        name, [](const BficIcConfig& c) { return readOnlyCopy(c.member); }, \
        [](BficIcConfig& c, py::handle v) { c.member = fromPy(v); })
        .QRN_FIELD("enable", enable)
        .QRN_FIELD("com_gain_db", comGainDb)
        .QRN_FIELD("ele_gain_db", eleGainDb)
        .QRN_FIELD("phase_deg", phaseDeg)
#undef QRN_FIELD
        .def("__repr__", &BficIcConfig::repr)
        .attr("__module__") = "qrncore.VKLPublic";
    py::class_<BficConfig, qrn::Object, std::shared_ptr<BficConfig>>(
        m, "BFICConfig", "Beamformer IC configuration per RF mode: polarisation, IC, settings.")
        .def(py::init([=](py::args a, py::kwargs kw) {
            return BficConfig::fromFields(argsOf(a), kwargsOf(kw));
        }))
        .def_property(
            "tx", [](const BficConfig& c) { return readOnlyCopy(c.tx); },
            [](BficConfig& c, py::handle v) { c.tx = fromPy(v); })
        .def_property(
            "rx", [](const BficConfig& c) { return readOnlyCopy(c.rx); },
            [](BficConfig& c, py::handle v) { c.rx = fromPy(v); })
        .def("__repr__", &BficConfig::repr)
        .attr("__module__") = "qrncore.VKLPublic";

    // Both bases must already be registered, so bindFastBeam, which registers FastBeamSequencer,
    // has to run before bindWavixDuo.
    py::class_<WavixDuo, Device, fastbeam::FastBeamSequencer, PyDeviceT<WavixDuo>,
               std::shared_ptr<WavixDuo>>
        cls(m, "WavixDuo", py::dynamic_attr(), "Wavix 8x8 Duo class");
    cls.def(py::init([](py::args args, py::kwargs kwargs) {
        // The constructor is positional only. Taking raw args and kwargs lets it word its own
        // errors, and the first keyword found is the one named.
        if (kwargs && py::len(kwargs) > 0)
            throw qrn::Error(qrn::Error::Kind::TypeError,
                             "WavixDuo() got an unexpected keyword argument '" +
                                 py::str(kwargs.begin()->first).cast<std::string>() + "'");
        // Three arguments, for example, end the message with "(3 given)".
        if (py::len(args) != 4 && py::len(args) != 5)
            throw py::type_error(
                "WavixDuo() takes the serial number, address, device type, connection and "
                "optionally the interface (" +
                std::to_string(py::len(args)) + " given)");
        // Stays empty both when the fifth argument is left out and when it is None.
        std::optional<qrn::DevInterface> iface;
        if (py::len(args) == 5 && !py::object(args[4]).is_none()) {
            // Comparing the enum's info pointer refuses a member of another enum as well as a
            // plain int.
            if (enumOfMember(args[4]) != qrn::enumInfoOf(qrn::DevInterface{}))
                throw py::type_error("devinterface must be a DevInterface member or None");
            iface = py::object(args[4]).cast<qrn::DevInterface>();
        }
        // PyNumber_Index takes an int or an object with __index__ and refuses 1.0 or "1". It
        // returns a new reference, hence the steal below, and null means a Python error is already
        // set.
        PyObject* idx = PyNumber_Index(py::object(args[2]).ptr());
        if (!idx) throw py::error_already_set();
        const int64_t type = int64Of(py::reinterpret_steal<py::int_>(idx), "devtype");
        // All Python arguments are turned into C++ values here, since none may be touched once the
        // GIL is released.
        std::string sn = textOf(args[0], "sn"), address = textOf(args[1], "address");
        qrn::ObjectPtr conn = connectionOf(args[3]);
        // The firmware query is an exchange: the host waits without the GIL.
        GilRelease release;
        // The alias type is built every time, because pybind11 demands it when a Python subclass
        // is being constructed. The release guard is declared last and so ends first: the GIL is
        // back before the Python arguments are dropped.
        return std::make_shared<PyDeviceT<WavixDuo>>(std::move(sn), std::move(address), type,
                                                     std::move(conn), iface);
    }));
    // Unpickling also builds the alias type, but from DeviceFields instead of the five constructor
    // arguments.
    cls.def_readwrite("_fpga_support", &WavixDuo::fpgaSupport)
        .def_readwrite("_az_max", &WavixDuo::azMax)
        .def_readwrite("_el_max", &WavixDuo::elMax)
        .def_readwrite("_array_gain", &WavixDuo::arrayGain)
        .def_readwrite("_element_pattern", &WavixDuo::elementPattern)
        .def_property(
            "_dfu_support", [](const WavixDuo& d) { return d.dfuSupport(); },
            [](WavixDuo& d, bool b) { d.setDfuSupport(b); })
        .def(devicePickle<WavixDuo>(
            [](DeviceFields f) { return std::make_shared<PyDeviceT<WavixDuo>>(std::move(f)); }));
    defField(cls, "_rf_freq_max", &WavixDuo::rfFreqMax);
    defField(cls, "_rf_freq_min", &WavixDuo::rfFreqMin);
    defField(cls, "_if_freq_max", &WavixDuo::ifFreqMax);
    defField(cls, "_if_freq_min", &WavixDuo::ifFreqMin);
    defField(cls, "_lo_freq_max", &WavixDuo::loFreqMax);
    defField(cls, "_lo_freq_min", &WavixDuo::loFreqMin);
    defField(cls, "_slot", &WavixDuo::slot);
    // Pickle looks a class up by this module path and its name, so WavixDuo must be importable
    // from there.
    cls.attr("__module__") = "qrncore.vkldev.DevWavixDuo";
}

}  // namespace qrnpy

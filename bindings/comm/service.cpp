// VKLCommService: the local communication service.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "comm/comm_service.h"
#include "convert.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::comm::CommService;

// Publishes the communication service to Python and keeps the interpreter free while it works.
// Arguments are converted first with the GIL held, then most device calls go through released,
// which drops the GIL around the core call. sendDevice is different: it calls the connection's
// Python-level sendCmd, which does its own conversion. An interface argument is read either as an
// enum member or, for scans, as a set of bits.
std::optional<qrn::DevInterface> interfaceOf(py::handle v) {
    // The enum tables are compared by identity, so a value that is not a member of this very enum
    // gives nullopt instead of an error.
    if (enumOfMember(v) != qrn::enumInfoOf(qrn::DevInterface{})) return std::nullopt;
    return v.cast<qrn::DevInterface>();
}

// Only the low bits name interfaces: an int of any size keeps its low 64 bits (two's
// complement, as Python's & sees them), so it scans what the same bits of a small one do.
int64_t interfaceBits(py::handle v) {
    // A member gives its own value; other arguments take the integer route below.
    if (auto f = interfaceOf(v)) return static_cast<int64_t>(*f);
    // An object that is not an int is converted as Python's int() would do it, and a failed
    // conversion raises here.
    py::int_ i(py::reinterpret_borrow<py::object>(v));
    // The mask keeps the low 64 bits without an overflow error: 2**64 + 1 becomes 1, and -1
    // becomes all ones.
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(i.ptr());
    // All ones is both the error marker and the proper result for -1, so only a pending Python
    // error tells them apart.
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw py::error_already_set();
    return static_cast<int64_t>(bits);
}

// Runs a core call with the GIL released.
template <class F>
auto released(F&& f) {
    // The callable must not touch Python objects. Its result is complete before the GIL is taken
    // back, and pybind11 converts it only after that.
    GilRelease release;
    return f();
}

}  // namespace

void bindCommService(py::module_& m, py::module_&) {
    registerEnum(m, qrn::comm::enumInfoOf(qrn::comm::OwcStat{}));

    py::class_<CommService, qrn::Object, std::shared_ptr<CommService>> cls(
        m, "VKLCommService", "VKL Communication with Device Service.");
    // Python stores an attribute written as __version inside class VKLCommService under this
    // mangled name.
    cls.attr("_VKLCommService__version") = CommService::kVersion;
    cls.def(py::init([](py::object logPath, py::object) {
                // Logging is configured before the service exists, so a bad file raises and no
                // service is made. fileConfig would by default disable loggers that already exist;
                // passing False keeps them working.
                if (!logPath.is_none())
                    py::module_::import("logging.config")
                        .attr("fileConfig")(logPath, py::arg("disable_existing_loggers") = false);
                return std::make_shared<CommService>();
            }),
            py::arg("log_path") = py::none(), py::arg("disconnect_callback") = py::none())
        // Test seam: a service over given scanners (None leaves an interface without one).
        .def_static(
            "_with_scanners",
            [](std::shared_ptr<qrn::comm::DevScanner> lan,
               std::shared_ptr<qrn::comm::DevScanner> comport,
               std::shared_ptr<qrn::comm::DevScanner> usb) {
                // None arrives as a null pointer, which is how an interface is left without a
                // scanner.
                return std::make_shared<CommService>(qrn::comm::Scanners{lan, comport, usb});
            },
            py::arg("lan") = py::none(), py::arg("comport") = py::none(),
            py::arg("usb") = py::none())
        .def("queryVer", &CommService::queryVer)
        .def(
            "connectDevice",
            [](CommService& s, const std::string& sn, const std::string& address,
               py::handle interface) {
                // The lookup needs the GIL. An argument that is not a member is passed on as
                // nullopt, leaving the decision to the service.
                auto flag = interfaceOf(interface);
                return released([&] { return s.connectDevice(sn, address, flag); });
            },
            py::arg("sn"), py::arg("address"), py::arg("interface"),
            "For local middleware to connect device then keep connection info.")
        .def(
            "disConnDevice",
            [](CommService& s, const std::string& sn) {
                return released([&] { return s.disConnDevice(sn); });
            },
            py::arg("sn"))
        .def("getDeviceConn", &CommService::getDeviceConn, py::arg("sn"),
             "For local middleware to get device connection.")
        .def(
            "getDeviceInterface",
            [](CommService& s, py::handle sn) {
                // requireText checks the type itself, so the error names the argument instead of
                // listing pybind11's signatures.
                return s.getDeviceInterface(requireText(sn, "sn"));
            },
            py::arg("sn"))
        .def(
            "sendDevice",
            [](CommService& s, const std::string& sn, py::args args) -> py::object {
                // The GIL stays held here because the call below goes through Python; the bound
                // sendCmd methods release it themselves. For example, sendDevice(sn, cmd, rsp)
                // becomes sendCmd(cmd, rsp) on the connection. Only positional arguments are
                // passed on.
                auto conn = s.connection(sn);
                // With no connection for this sn, the caller gets what getDeviceConn returns for
                // it, and no command is sent.
                if (!conn) return py::cast(s.getDeviceConn(sn));
                // The connection's own sendCmd, with its own defaults and argument checks.
                return callPython(
                    py::cast(std::static_pointer_cast<qrn::Object>(conn)).attr("sendCmd"), args);
            },
            py::arg("sn"), "For local middleware to send cmd via sn.")
        .def(
            "getCommState",
            [](CommService& s, const std::string& sn) {
                return released([&] { return s.getCommState(sn); });
            },
            py::arg("sn"), "For local middleware to know connection status.")
        .def(
            "setConnParam",
            [](CommService& s, const std::string& sn, std::optional<double> timeout) {
                // A timeout of None reaches the service as nullopt, not as zero.
                return released([&] { return s.setConnParam(sn, timeout); });
            },
            py::arg("sn"), py::arg("timeout"))
        .def(
            "scanDevices",
            [](CommService& s, qrn::ScanMode mode, py::handle interface) {
                // A bad interface argument raises here, before a scan has started.
                int64_t bits = interfaceBits(interface);
                return released([&] { return s.scanDevices(mode, bits); });
            },
            py::arg("scanMode") = qrn::ScanMode::SCAN_NORMAL,
            py::arg("interface") = qrn::DevInterface::LAN)
        .def(
            "_getOWCStat",
            [](CommService& s, const std::string& sn) {
                return released([&] { return s.getOWCStat(sn); });
            },
            py::arg("sn"))
        .def(
            "_sendOWCCmd",
            [](CommService& s, const std::string& sn, py::handle cmd) {
                // A command that cannot be converted raises at this point, so nothing has been
                // sent yet.
                qrn::Value v = fromPy(cmd);
                return released([&] { return s.sendOWCCmd(sn, v); });
            },
            py::arg("sn"), py::arg("cmd"))
        .def(
            "_sendPD",
            [](CommService& s, const std::string& sn, py::handle cmd) {
                // As with the other commands, conversion has to finish while the GIL is held.
                qrn::Value v = fromPy(cmd);
                return released([&] { return s.sendPD(sn, v); });
            },
            py::arg("sn"), py::arg("cmd"))
        .def(
            "_reInitPD",
            [](CommService& s, const std::string& sn) {
                return released([&] { return s.reInitPD(sn); });
            },
            py::arg("sn"))
        // Read-only views for tests: scanners by flag, and the connection registry.
        .def_property_readonly("_VKLCommService__scanner",
                               [](const CommService& s) {
                                   // The keys are enum members, and an interface without a scanner
                                   // maps to None because a null pointer casts to it.
                                   py::dict d;
                                   const auto& sc = s.scanners();
                                   d[py::cast(qrn::DevInterface::LAN)] = py::cast(sc.lan);
                                   d[py::cast(qrn::DevInterface::COMPORT)] = py::cast(sc.comport);
                                   d[py::cast(qrn::DevInterface::USB)] = py::cast(sc.usb);
                                   // The caller gets a read-only copy, so changing the service's
                                   // scanners through this view is not possible.
                                   return readOnlyCopy(std::move(d));
                               })
        .attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

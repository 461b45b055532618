// _ComPortConn, the serial-port connection.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "comm/comport_conn.h"
#include "convert.h"
#include "py_error.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::comm::ComPortConn;

// Exposes the serial-port connection to Python and turns loosely typed Python arguments into core
// values. The helpers check the port name and convert the command while the GIL is held; the bound
// methods that exchange data, change settings or close then drop the GIL for the core call.
// sendCmd goes to exchange with a reply flag instead of passing the response type on. bindComPort
// is the entry point and just forwards to bindComPortConn.
std::optional<std::string> portArg(py::handle devPort) {
    // None becomes nullopt, which is distinct from a port name that is given but empty.
    if (devPort.is_none()) return std::nullopt;
    if (!PyUnicode_Check(devPort.ptr()))
        throw py::type_error("devPort must be str or None, not " + typeNameOf(devPort));
    return devPort.cast<std::string>();
}

// The command as a core value; objects without a core form keep their identity.
qrn::Value commandArg(py::handle cmd) {
    // Ordinary conversion is tried first, so the wrapper below is used just for what fromPy
    // rejects.
    try {
        return fromPy(cmd);
    } catch (py::error_already_set& e) {
        // Errors that isFailure does not accept go on to the caller instead of being taken for a
        // missing core form.
        if (!isFailure(e)) throw;
        // Borrowing adds a reference of its own, so the wrapped object stays alive as long as the
        // value holds it.
        return qrn::Value(
            qrn::ObjectPtr(std::make_shared<PyObjectRef>(py::reinterpret_borrow<py::object>(cmd))));
    }
}

void bindComPortConn(py::module_& m) {
    // DevConnection must already be registered when this runs, or pybind11 refuses the unknown
    // base type.
    py::class_<ComPortConn, qrn::comm::DevConnection, std::shared_ptr<ComPortConn>> cls(
        m, "_ComPortConn");
    cls.def(py::init([](py::handle devPort, double timeout) {
                return std::make_shared<ComPortConn>(portArg(devPort), timeout);
            }),
            py::arg("devPort") = py::none(), py::kw_only(),
            py::arg("timeout") = ComPortConn::kDefaultTimeout)
        .def(
            "initConnection", [](ComPortConn& c, bool reboot) { return c.initConnection(reboot); },
            py::arg("reboot") = false, py::call_guard<GilRelease>())
        .def("getConnAvailable", &ComPortConn::getConnAvailable,
             "Check connection is ready or not.")
        .def(
            "setConnTimeout",
            [](ComPortConn& c, std::optional<double> timeout) { c.setConnTimeout(timeout); },
            py::arg("timeout") = py::none(), py::call_guard<GilRelease>())
        .def(
            "sendCmd",
            [](ComPortConn& c, py::handle cmd, py::handle rspType, double userDelay) {
                // Only the member RSP_NONE itself skips the reply; a plain 0 reads one.
                static py::object* none =
                    new py::object(enumMember(qrn::enumInfoOf(qrn::RspType{}), 0));
                // The comparison is by object identity, not by value. The member is looked up once
                // and its holder is never deleted, so no reference is dropped after the
                // interpreter has shut down.
                bool expectReply = !rspType.is(*none);
                // Conversion needs the GIL, so it must stay ahead of the release on the next line.
                qrn::Value v = commandArg(cmd);
                GilRelease release;
                return c.exchange(v, expectReply, userDelay);
            },
            py::arg("cmd"), py::arg("rspType") = enumMember(qrn::enumInfoOf(qrn::RspType{}), 0),
            py::arg("user_delay") = ComPortConn::kDefaultUserDelay)
        .def("closeConnection", &ComPortConn::closeConnection, py::call_guard<GilRelease>())
        .def_property_readonly("_DEVPORT", [](const ComPortConn& c) { return c.devPort(); })
        .def_property_readonly("_BAUDRATE", &ComPortConn::baudrate)
        // The connection's lock is only ever taken with the GIL released.
        .def_property_readonly("_TIMEOUT", [](const ComPortConn& c) {
            GilRelease release;
            return c.currentTimeout();
        });
    // These are copies for Python readers; assigning to them changes the class attribute, not the
    // C++ constant.
    cls.attr("delay") = ComPortConn::kDelay;
    cls.attr("win_min_delay") = ComPortConn::kWinMinDelay;
    cls.attr("worst_perf_time") = ComPortConn::kWorstPerfTime;
    cls.attr("BUF_SIZE") = ComPortConn::kBufSize;
    cls.attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace

void bindComPort(py::module_& m, py::module_&) {
    bindComPortConn(m);
}

}  // namespace qrnpy

// _USBConn and the bridge library path seam.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "bindings.h"
#include "comm/usb_bridge.h"
#include "comm/usb_conn.h"
#include "convert.h"
#include "core/errors.h"

namespace qrnpy {

namespace {

using qrn::comm::USBConn;

}  // namespace

// Binds the USB connection and the functions that set and report where its bridge library is
// loaded from. Creating a connection can fail in the bridge, and that failure is turned into an
// OSError for Python. sendCmd first brings byte-like commands to one type, then converts them and
// releases the GIL for the transfer. A pause hook can stand in for the wait before transfers.
void bindUsbConn(py::module_& m, py::module_&) {
    m.def(
        "_set_usb_bridge_library",
        [](std::optional<std::string> path) {
            qrn::comm::setUsbBridgeLibraryPath(std::move(path));
        },
        py::arg("path"), "Where the USB bridge library is loaded from (None: the default).");
    m.def("_get_usb_bridge_library", &qrn::comm::usbBridgeLibraryPath);

    registerEnum(m, &qrn::comm::spiTracSeqInfo());
    registerEnum(m, &qrn::comm::spiRetInfo());

    py::class_<USBConn, qrn::comm::DevConnection, std::shared_ptr<USBConn>> cls(m, "_USBConn");
    cls.def(py::init([](py::str sn) {
                // The serial is copied to a C++ string while the GIL is held, because the
                // constructor runs without it.
                std::string serial = sn;
                GilRelease release;
                try {
                    // The wait for the bridge happens inside this constructor call, which is why
                    // it is covered by the release.
                    return std::make_shared<USBConn>(std::move(serial));
                } catch (const qrn::comm::UsbBridgeError& e) {
                    // Only a C++ exception is thrown here, so it does not need the GIL. Unwinding
                    // destroys the release guard, and the GIL is held again before pybind11 hands
                    // the error to Python.
                    throw qrn::Error(qrn::Error::Kind::OSError, qrn::messageOf(e));
                }
            }),
            py::arg("sn") = "")
        .def_property_readonly("_usb_serial", &USBConn::usbSerial)
        .def("initConnection", &USBConn::initConnection, py::call_guard<GilRelease>())
        .def("getConnAvailable", &USBConn::getConnAvailable, "Check connection is ready or not.")
        .def(
            "setConnTimeout", [](USBConn&, py::object) {}, py::arg("timeout") = py::none())
        .def(
            "sendCmd",
            [](USBConn& c, py::object cmd, py::object rspType, double userDelay) {
                // Any byte sequence goes as bytes.
                if (PyByteArray_Check(cmd.ptr()) || PyMemoryView_Check(cmd.ptr())) {
                    // Makes a bytes copy, so later changes to a bytearray do not affect what is
                    // sent.
                    PyObject* b = PyBytes_FromObject(cmd.ptr());
                    if (!b) throw py::error_already_set();
                    // PyBytes_FromObject returned a new reference, so it is taken over without
                    // adding another; borrowing here would leak it.
                    cmd = py::reinterpret_steal<py::object>(b);
                }
                qrn::Value v = fromPy(cmd);
                qrn::RspType rsp = qrn::RspType::RSP_NONE;  // not used by this transport
                // A response type that does not convert leaves RSP_NONE in place instead of
                // failing the call.
                try {
                    rsp = rspType.cast<qrn::RspType>();
                } catch (const py::cast_error&) {
                }
                // Placed after both conversions, since each of them reads a Python object.
                GilRelease release;
                return c.sendCmd(v, rsp, userDelay);
            },
            py::arg("cmd"), py::arg("rspType") = qrn::RspType::RSP_NONE,
            py::arg("user_delay") = USBConn::kDefaultUserDelay)
        .def("closeConnection", &USBConn::closeConnection, py::call_guard<GilRelease>())
        // Test seam: fn(seconds) replaces the pause before each transfer (None: sleep).
        .def("_set_pause_hook", [](USBConn& c, py::object fn) {
            // The callable is wrapped under the GIL, then the finished hook is handed over without
            // it.
            auto hook = pauseHookOf(std::move(fn));
            GilRelease release;
            c.setPauseHook(std::move(hook));
        });
    cls.attr("delay") = USBConn::kDelay;
    cls.attr("win_min_delay") = USBConn::kWinMinDelay;
    cls.attr("worst_perf_time") = USBConn::kWorstPerfTime;
    cls.attr("BUF_SIZE") = USBConn::kBufSize;
    cls.attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

// _ComPortScanner and _USBScanner, and the serial-port list seam.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <vector>

#include "bindings.h"
#include "comm/comport_scanner.h"
#include "comm/serial_ports.h"
#include "comm/usb_scanner.h"
#include "convert.h"

namespace qrnpy {

namespace {

using qrn::comm::ComPortScanner;
using qrn::comm::DevScanner;
using qrn::comm::SerialPortInfo;
using qrn::comm::USBScanner;

// Gives Python the serial and USB scanners and a way to replace or read the list of serial ports
// that discovery works from. Port entries pass through portListArg and textItem, which reject a
// wrong shape before the core list is touched. Both scan methods share scanReleased, which runs
// the core scan without the GIL.
std::string textItem(py::handle h) {
    if (!PyUnicode_Check(h.ptr()))
        throw py::type_error("a serial port entry holds three str: name, description, hwid");
    return h.cast<std::string>();
}

// None, or an iterable of (name, description, hwid) tuples.
std::optional<std::vector<SerialPortInfo>> portListArg(py::handle ports) {
    // None and an empty list differ: None yields nullopt and brings back the system's ports, while
    // [] yields a list with no ports in it.
    if (ports.is_none()) return std::nullopt;
    std::vector<SerialPortInfo> out;
    for (auto item : py::iter(ports)) {
        // Only tuples and lists count as entries. Otherwise a three-letter string such as "abc"
        // would pass the size check and be split into three fields.
        if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr()))
            throw py::type_error("a serial port entry holds three str: name, description, hwid");
        // A list is copied into a new tuple here, so its size cannot change between the check and
        // the reads.
        py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(item));
        if (t.size() != 3)
            throw py::type_error("a serial port entry holds three str: name, description, hwid");
        // The order is device, description, hwid, the same order in which _list_serial_ports hands
        // them back.
        out.push_back({textItem(t[0]), textItem(t[1]), textItem(t[2])});
    }
    return out;
}

// The result is built before the GIL is taken back, and pybind11 converts it to Python afterwards.
// The scan mode is fixed, so the Python method takes no argument.
template <class Scanner>
qrn::RetType scanReleased(Scanner& s) {
    GilRelease release;
    return s.scan(qrn::ScanMode::SCAN_NORMAL);
}

}  // namespace

void bindDiscovery(py::module_& m, py::module_&) {
    m.def(
        "_set_serial_ports",
        [](py::handle ports) { qrn::comm::setSerialPortList(portListArg(ports)); },
        py::arg("ports"),
        "The serial ports discovery sees, as (name, description, hwid) tuples (None: the "
        "system's).");
    m.def(
        "_list_serial_ports",
        [] {
            std::vector<SerialPortInfo> ports;
            {
                // The inner block ends the release before the Python list is built below.
                GilRelease release;
                ports = qrn::comm::listSerialPorts();
            }
            py::list out;
            for (const auto& p : ports) out.append(py::make_tuple(p.device, p.description, p.hwid));
            return out;
        },
        "The serial ports discovery sees, unsorted.");

    // DevScanner has to be registered before this class and the USB one, because both name it as
    // their base.
    py::class_<ComPortScanner, DevScanner, std::shared_ptr<ComPortScanner>> com(m,
                                                                                "_ComPortScanner");
    com.def(py::init<>())
        .def("scan", &scanReleased<ComPortScanner>)
        // Test seams: the probe's read time-out, and fn(seconds) in place of the pause after
        // a permission error (None: sleep).
        .def("_set_read_timeout", &ComPortScanner::setReadTimeout, py::arg("seconds"))
        .def("_set_pause_hook", [](ComPortScanner& s, py::object fn) {
            // Wrapping the callable handles a Python object, so it is done before the release; the
            // finished hook is then moved into the scanner.
            auto hook = pauseHookOf(std::move(fn));
            GilRelease release;
            s.setPauseHook(std::move(hook));
        });
    com.attr("__module__") = "qrncore.VKLCommService";

    py::class_<USBScanner, DevScanner, std::shared_ptr<USBScanner>> usb(m, "_USBScanner");
    usb.def(py::init<>()).def("scan", &scanReleased<USBScanner>);
    usb.attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

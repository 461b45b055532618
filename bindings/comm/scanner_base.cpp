// DevScanner: the scanner interface, subclassable from Python.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "comm/scanner.h"
#include "convert.h"

namespace qrnpy {

namespace {

using qrn::comm::DevScanner;

// Lets a Python class act as a scanner for C++ callers. scan called from Python releases the GIL
// and makes the virtual call; for a Python subclass, the trampoline then finds the override under
// underGil, calls it with the mode and converts its answer to a core result.
class PyDevScanner : public DevScanner {
  public:
    std::string typeName() const override { return "DevScanner"; }
    qrn::RetType scan(qrn::ScanMode mode) override {
        return underGil([&] {
            py::function f = py::get_override(static_cast<const DevScanner*>(this), "scan");
            // Reached when the Python class defines no scan; the failure surfaces as an exception
            // instead of a call through an empty function.
            if (!f) py::pybind11_fail("Tried to call pure virtual function \"DevScanner::scan\"");
            return resolvedRecord(callPy(f, mode));
        });
    }
};

}  // namespace

void bindScannerBase(py::module_& m, py::module_&) {
    py::class_<DevScanner, qrn::Object, PyDevScanner, std::shared_ptr<DevScanner>> cls(
        m, "DevScanner");
    // Builds the trampoline class even for a direct instance, so scan is dispatched to Python.
    cls.def(py::init_alias<>())
        .def(
            "scan",
            [](DevScanner& s, qrn::ScanMode mode) {
                GilRelease release;
                return s.scan(mode);
            },
            py::arg("scanMode") = qrn::ScanMode::SCAN_NORMAL,
            "Trigger a scan for specific interface.")
        .def_property_readonly(
            "_recv_queue", [](const DevScanner& s) { return readOnlyCopy(s.recvQueueValue()); });
    makeAbstract(cls, {"scan"});
    cls.attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

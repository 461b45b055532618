// qrncore.sim.PowerDetector: the simulated power detector on a pseudo-terminal.
#include <pybind11/stl.h>

#include "bindings.h"
#include "convert.h"
#include "ints.h"
#include "sim/devices/powerdetector/power_detector.h"

namespace qrnpy {

namespace {

using qrn::sim::PowerDetector;
using qrn::sim::PowerDetectorConfig;

// Gives Python a simulated power detector, with its measured values, calibration rules, faults and
// counters under test control. Python values are turned into library values by fromPy, fault names
// by faultOf and return codes by codeArg. For set_fault all of these run before the detector is
// called, so a bad argument changes nothing. Starting, stopping and power cycling release the
// interpreter lock, while the setters that read Python objects keep it.
PowerDetector::Fault faultOf(const std::string& name) {
    using F = PowerDetector::Fault;
    // Names match exactly and by case, so "Code" is refused. The error text below and the
    // set_fault docstring repeat this list by hand, so a new fault has to be added in all three
    // places.
    static const std::pair<const char*, F> names[] = {
        {"none", F::None},          {"empty", F::Empty}, {"not_json", F::NotJson},
        {"bare_data", F::BareData}, {"code", F::Code},   {"silence", F::Silence},
    };
    for (const auto& [n, f] : names)
        if (name == n) return f;
    throw py::value_error("unknown fault: " + name +
                          " (none, empty, not_json, bare_data, code, silence)");
}

int64_t codeArg(py::handle h) {
    // A member of the RetCode enum is taken by its value. Anything else, including a plain int
    // such as the default 10 or a member of another enum, goes on to indexArg. The comparison
    // comes first because only a confirmed member makes it right to dereference enumValue.
    if (enumOfMember(h) == qrn::enumInfoOf(qrn::RetCode{})) return *enumValue(h);
    return indexArg(h, "code");
}

}  // namespace

void bindPowerDetectorSim(py::module_&, py::module_& sim) {
    using R = py::call_guard<GilRelease>;
    // The shared_ptr holder lets start and __enter__ take and return the detector itself: pybind11
    // finds the existing Python object for that pointer, so "with detector as d" binds the same
    // object. The by-value pointer also keeps the detector alive while the interpreter lock is
    // released.
    py::class_<PowerDetector, std::shared_ptr<PowerDetector>>(
        sim, "PowerDetector",
        "A simulated power detector on a pseudo-terminal: its JSON command set, the state "
        "tests check, and faults per command id. Every open of its port restarts it.")
        .def(py::init([](std::string sn, std::string hw, std::string fw, std::string bootLine,
                         std::string linkPath) {
                 return std::make_shared<PowerDetector>(
                     PowerDetectorConfig{sn, hw, fw, bootLine, linkPath});
             }),
             py::kw_only(), py::arg("sn") = "PD-00000001", py::arg("hw") = "1.0",
             py::arg("fw") = "1.0.3", py::arg("boot_line") = "PD ready", py::arg("link_path") = "")
        .def(
            "start",
            [](std::shared_ptr<PowerDetector> d) {
                {
                    // The braces limit the release to start(), so other Python threads can run
                    // meanwhile and the lock is held again by the time d is returned.
                    GilRelease release;
                    d->start();
                }
                return d;
            },
            "Plugs the detector in (again at the same link path, when one is set).")
        .def("stop", &PowerDetector::stop, R(), "Unplugs the detector.")
        .def("power_cycle", &PowerDetector::powerCycle, R(),
             "Switches the detector off and on at once: open ports fail, and it is back at "
             "its link path before that (needs link_path).")
        .def("__enter__",
             [](std::shared_ptr<PowerDetector> d) {
                 {
                     GilRelease release;
                     d->start();
                 }
                 return d;
             })
        .def("__exit__",
             [](PowerDetector& d, py::args) {
                 // The args are the exception details Python passes to __exit__. They are
                 // parameters, so they outlive this local and are dropped with the interpreter
                 // lock held again. Nothing is returned, which Python sees as None, so an
                 // exception from the with block carries on.
                 GilRelease release;
                 d.stop();
             })
        .def_property_readonly("path", &PowerDetector::path)
        .def_property_readonly("sn", [](const PowerDetector& d) { return d.config().sn; })
        .def_property_readonly("device", &PowerDetector::device,
                               "The SerialDevice it runs on (records, open errors, faults).")
        .def(
            "set_voltage",
            [](PowerDetector& d, double freq, py::handle v) { d.setVoltage(freq, fromPy(v)); },
            py::arg("freq"), py::arg("volts"))
        .def(
            "set_power",
            [](PowerDetector& d, double freq, py::handle v) { d.setPower(freq, fromPy(v)); },
            py::arg("freq"), py::arg("dbm"))
        .def(
            "set_default_voltage",
            [](PowerDetector& d, py::handle v) { d.setDefaultVoltage(fromPy(v)); },
            py::arg("volts"))
        .def(
            "set_default_power",
            [](PowerDetector& d, py::handle v) { d.setDefaultPower(fromPy(v)); }, py::arg("dbm"))
        .def("refuse_calibration", &PowerDetector::refuseCalibration, py::arg("key"),
             py::arg("refuse") = true)
        .def("set_require_calibration", &PowerDetector::setRequireCalibration, py::arg("on"))
        .def(
            "set_fault",
            [](PowerDetector& d, int64_t cmdId, const std::string& kind, int times, py::handle code,
               py::handle data) {
                // Code and data are converted whatever the kind, so a code that codeArg rejects
                // raises even for "silence".
                d.setFault(cmdId, faultOf(kind), times, codeArg(code), fromPy(data));
            },
            py::arg("cmd_id"), py::arg("kind"), py::arg("times") = -1, py::arg("code") = 10,
            py::arg("data") = py::none(),
            "Answers to a command id take the form `kind` (none, empty, not_json, bare_data, "
            "code, silence) `times` times (-1: until cleared).")
        .def("clear_faults", &PowerDetector::clearFaults)
        .def_property_readonly("started", &PowerDetector::started)
        .def_property_readonly(
            "calibration", [](const PowerDetector& d) { return toPy(qrn::Value(d.calibration())); })
        .def("count", &PowerDetector::count, py::arg("cmd_id"), "Commands received with this id.")
        .def_property_readonly("reboots", &PowerDetector::reboots)
        .def("clear_counts", &PowerDetector::clearCounts);
}

}  // namespace qrnpy

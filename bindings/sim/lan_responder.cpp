// LanResponder of qrncore.sim: a simulated discovery responder.
#include "sim/transports/lan_responder.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "pyhelpers.h"
#include "sim/sim_replies.h"

namespace qrnpy {

using qrn::sim::LanResponder;

// Makes a simulated UDP discovery responder usable from Python. A test prepares the datagrams with
// set_replies, often from texts built by record, may set timing or silence, and starts the
// responder. The queries that arrive can be awaited, read and cleared; the wait releases the GIL
// so that another Python thread can send them.
void bindLanSim(py::module_&, py::module_& sim) {
    py::class_<LanResponder> cls(
        sim, "LanResponder", "A simulated discovery responder on a loopback address (UDP 5025).");
    // The box classes use bindTcpLifecycle instead; for this class running and port are bound
    // separately below.
    bindStartStop(cls);
    cls.def(py::init<std::string, int, bool>(), py::arg("address") = "",
            py::arg("port") = LanResponder::kDefaultPort, py::arg("allow_non_loopback") = false)
        .def_property_readonly("running", &LanResponder::running)
        .def_property_readonly("port", &LanResponder::port)
        .def_static("record", &LanResponder::record, py::arg("sn"), py::arg("address"),
                    py::arg("devtype"), py::arg("dfu") = false,
                    "The scan record text \"SN,address,devtype[,DFU]\".")
        .def(
            "set_replies",
            [](LanResponder& r, py::iterable replies) {
                // The replies are gathered here before the responder is touched, so a bad item or
                // a failing iterator raises while the earlier replies are still in place.
                std::vector<std::string> out;
                // A bare str is iterable too: "AB" would become the two datagrams "A" and "B". A
                // bare bytes object yields integers and ends in the TypeError below, so even a
                // single reply has to be put in a list.
                for (py::handle h : replies) {
                    if (PyBytes_Check(h.ptr()))
                        out.push_back(py::reinterpret_borrow<py::bytes>(h));
                    else if (PyUnicode_Check(h.ptr()))
                        out.push_back(h.cast<std::string>());
                    else
                        throw py::type_error("a reply is bytes or str, not " + typeNameOf(h));
                }
                // Replaces the whole set instead of adding to it; an empty iterable therefore
                // passes on an empty list.
                r.setReplies(std::move(out));
            },
            py::arg("replies"), "Datagrams sent for each query (bytes as given, str as UTF-8).")
        .def("set_timing", &LanResponder::setTiming, py::arg("delay"), py::arg("interval") = 0.0,
             "Seconds before the first reply and between replies.")
        .def("set_silent", &LanResponder::setSilent, py::arg("silent"))
        .def_property_readonly(
            "queries",
            [](const LanResponder& r) {
                // The list is a snapshot built on each read. The data stays bytes because a
                // received datagram need not be valid UTF-8.
                py::list out;
                for (const auto& q : r.queries())
                    out.append(py::make_tuple(q.address, q.port, py::bytes(q.data)));
                return out;
            })
        .def_property_readonly("query_count", &LanResponder::queryCount)
        .def("clear_queries", &LanResponder::clearQueries)
        .def("wait_for_queries", &LanResponder::waitForQueries, py::arg("n"),
             py::arg("timeout") = 5.0, py::call_guard<GilRelease>())
        .def_property_readonly("replies_sent", &LanResponder::repliesSent);
}

}  // namespace qrnpy

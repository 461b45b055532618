// _LANScanner with its test seams, and the simulated discovery responder.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "comm/lan_scanner.h"
#include "comm/net_ifaces.h"
#include "convert.h"
#include "sim/transports/lan_responder.h"

namespace qrnpy {

namespace {

using qrn::comm::DevScanner;
using qrn::comm::LANScanner;
using qrn::comm::NetInterface;
using qrn::sim::LanResponder;

std::string typeNameOf(py::handle h) {
    return py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>();
}

std::string textArg(py::handle h, const char* what) {
    if (!PyUnicode_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " + typeNameOf(h));
    return h.cast<std::string>();
}

// (name, up flag or None, [IPv4 address texts]) per interface.
NetInterface interfaceOf(py::handle item) {
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || py::len(item) != 3)
        throw py::type_error("an interface is (name, up flag or None, [addresses])");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(item);
    NetInterface nic;
    nic.name = textArg(seq[0], "interface name");
    py::object up = seq[1];
    if (!up.is_none()) {
        if (!PyBool_Check(up.ptr()))
            throw py::type_error("up flag must be bool or None, not " + typeNameOf(up));
        nic.up = up.cast<bool>();
    }
    py::object addrs = seq[2];
    if (PyUnicode_Check(addrs.ptr()) || !PySequence_Check(addrs.ptr()))
        throw py::type_error("addresses must be a list of str, not " + typeNameOf(addrs));
    for (py::handle a : addrs) nic.ipv4.push_back({textArg(a, "address"), "", "", ""});
    return nic;
}

}  // namespace

void bindLanScanner(py::module_& m, py::module_&) {
    py::class_<LANScanner, DevScanner, std::shared_ptr<LANScanner>> cls(m, "_LANScanner");
    cls.def(py::init<>())
        .def(
            "scan",
            [](LANScanner& s, qrn::ScanMode mode) {
                py::gil_scoped_release release;
                return s.scan(mode);
            },
            py::arg("scanMode") = qrn::ScanMode::SCAN_NORMAL,
            "Create threads each NIC, then collect the scan result.");
    cls.attr("SRC_PORT") = LANScanner::kSrcPort;
    py::list recvTimeout;
    recvTimeout.append(py::int_(static_cast<int>(LANScanner::kRecvTimeout[0])));
    recvTimeout.append(py::float_(LANScanner::kRecvTimeout[1]));
    cls.attr("RECV_TIMEOUT") = recvTimeout;
    cls.attr("BUF_SIZE") = LANScanner::kBufSize;
    cls.attr("broadcast_addr") =
        py::make_tuple(LANScanner::kBroadcastAddress, LANScanner::kBroadcastPort);
    cls.attr("cmd") = py::str(std::string(LANScanner::kCmd));
    cls.attr("__module__") = "qrncore.VKLCommService";

    // Seams, for tests only; None restores the real behaviour.
    m.def(
        "_set_lan_interfaces",
        [](py::object list) {
            if (list.is_none()) return qrn::comm::setLanInterfaces(std::nullopt);
            if (PyUnicode_Check(list.ptr()) || !PySequence_Check(list.ptr()))
                throw py::type_error("interfaces must be a list or None, not " + typeNameOf(list));
            std::vector<NetInterface> nics;
            for (py::handle item : list) nics.push_back(interfaceOf(item));
            qrn::comm::setLanInterfaces(std::move(nics));
        },
        py::arg("interfaces"),
        "Replace the interface list that LAN discovery sees: [(name, up or None, [addrs])].");
    m.def(
        "_lan_interfaces",
        [] {
            py::list out;
            for (const auto& nic : qrn::comm::lanInterfaces()) {
                py::list addrs;
                for (const auto& a : nic.ipv4) addrs.append(a.address);
                py::object up = nic.up ? py::object(py::bool_(*nic.up)) : py::object(py::none());
                out.append(py::make_tuple(nic.name, up, addrs));
            }
            return out;
        },
        "The interface list LAN discovery sees: [(name, up or None, [addrs])].");
    m.def(
        "_set_lan_broadcast",
        [](py::object address, int port) {
            if (address.is_none()) return qrn::comm::setLanDestination(std::nullopt);
            qrn::comm::setLanDestination(qrn::comm::UdpEndpoint{textArg(address, "address"), port});
        },
        py::arg("address"), py::arg("port") = LANScanner::kBroadcastPort,
        "Send the discovery query here instead of the limited broadcast.");
    m.def("_set_lan_source_port_base", &qrn::comm::setLanSourcePortBase, py::arg("base"),
          "Use source ports base + k instead of 7025 + k (None: 7025).");
    m.def("_set_lan_allow_loopback", &qrn::comm::setLanAllowLoopback, py::arg("allow"),
          "Probe loopback source addresses too (tests on loopback).");
}

void bindLanSim(py::module_&, py::module_& sim) {
    py::class_<LanResponder>(sim, "LanResponder",
                             "A simulated discovery responder on a loopback address (UDP 5025).")
        .def(py::init<std::string, int, bool>(), py::arg("address") = "",
             py::arg("port") = LanResponder::kDefaultPort, py::arg("allow_non_loopback") = false)
        .def("start", &LanResponder::start, py::call_guard<py::gil_scoped_release>())
        .def("stop", &LanResponder::stop, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("running", &LanResponder::running)
        .def("__enter__",
             [](py::object self) {
                 auto& r = self.cast<LanResponder&>();
                 py::gil_scoped_release release;
                 r.start();
                 return self;
             })
        .def("__exit__",
             [](LanResponder& r, py::args) {
                 py::gil_scoped_release release;
                 r.stop();
             })
        .def_property_readonly("address", &LanResponder::address)
        .def_property_readonly("port", &LanResponder::port)
        .def_static("record", &LanResponder::record, py::arg("sn"), py::arg("address"),
                    py::arg("devtype"), py::arg("dfu") = false,
                    "The scan record text \"SN,address,devtype[,DFU]\".")
        .def(
            "set_replies",
            [](LanResponder& r, py::iterable replies) {
                std::vector<std::string> out;
                for (py::handle h : replies) {
                    if (PyBytes_Check(h.ptr()))
                        out.push_back(py::reinterpret_borrow<py::bytes>(h));
                    else if (PyUnicode_Check(h.ptr()))
                        out.push_back(h.cast<std::string>());
                    else
                        throw py::type_error("a reply is bytes or str, not " + typeNameOf(h));
                }
                r.setReplies(std::move(out));
            },
            py::arg("replies"), "Datagrams sent for each query (bytes as given, str as UTF-8).")
        .def("set_timing", &LanResponder::setTiming, py::arg("delay"), py::arg("interval") = 0.0,
             "Seconds before the first reply and between replies.")
        .def("set_silent", &LanResponder::setSilent, py::arg("silent"))
        .def_property_readonly(
            "queries",
            [](const LanResponder& r) {
                py::list out;
                for (const auto& q : r.queries())
                    out.append(py::make_tuple(q.address, q.port, py::bytes(q.data)));
                return out;
            })
        .def_property_readonly("query_count", &LanResponder::queryCount)
        .def("clear_queries", &LanResponder::clearQueries)
        .def("wait_for_queries", &LanResponder::waitForQueries, py::arg("n"),
             py::arg("timeout") = 5.0, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("replies_sent", &LanResponder::repliesSent);
}

}  // namespace qrnpy

// _LANScanner with its test seams.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "comm/lan_scanner.h"
#include "comm/net_ifaces.h"
#include "convert.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::comm::DevScanner;
using qrn::comm::LANScanner;
using qrn::comm::NetInterface;

// (name, up flag or None, [IPv4 address texts]) per interface.
NetInterface interfaceOf(py::handle item) {
    // A str is also a sequence, and "eth" even has length 3, so strings are ruled out by name. The
    // sequence check comes first because len would raise its own error on an object without a
    // length.
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || py::len(item) != 3)
        throw py::type_error("an interface is (name, up flag or None, [addresses])");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(item);
    NetInterface nic;
    nic.name = requireText(seq[0], "interface name");
    py::object up = seq[1];
    // None leaves the flag unset, a third state beside up and down.
    if (!up.is_none()) {
        // Only a real bool passes; 0 and 1 are refused although Python treats them as equal to
        // False and True.
        if (!PyBool_Check(up.ptr()))
            throw py::type_error("up flag must be bool or None, not " + typeNameOf(up));
        nic.up = up.cast<bool>();
    }
    py::object addrs = seq[2];
    if (PyUnicode_Check(addrs.ptr()) || !PySequence_Check(addrs.ptr()))
        throw py::type_error("addresses must be a list of str, not " + typeNameOf(addrs));
    // Only the address comes from the caller. The entry's other three fields are left blank, and
    // _lan_interfaces does not report them.
    for (py::handle a : addrs) nic.ipv4.push_back({requireText(a, "address"), "", "", ""});
    return nic;
}

}  // namespace

// Binds the LAN scanner together with module functions that override what it works with: the
// interface list, the destination, the source ports and the use of loopback. The overrides are set
// through free functions of the core and not on a scanner object, so they are not tied to one
// instance.
void bindLanScanner(py::module_& m, py::module_&) {
    py::class_<LANScanner, DevScanner, std::shared_ptr<LANScanner>> cls(m, "_LANScanner");
    cls.def(py::init<>())
        .def(
            "scan",
            [](LANScanner& s, qrn::ScanMode mode) {
                // The mode is already a C++ value here, so the scan needs nothing from Python and
                // other Python threads can run meanwhile.
                GilRelease release;
                return s.scan(mode);
            },
            py::arg("scanMode") = qrn::ScanMode::SCAN_NORMAL,
            "Create threads each NIC, then collect the scan result.");
    cls.attr("SRC_PORT") = LANScanner::kSrcPort;
    // Built by hand to keep the element types: the first entry is an int, with any fraction cut
    // off by the cast, and the second a float.
    py::list recvTimeout;
    recvTimeout.append(py::int_(static_cast<int>(LANScanner::kRecvTimeout[0])));
    recvTimeout.append(py::float_(LANScanner::kRecvTimeout[1]));
    cls.attr("RECV_TIMEOUT") = recvTimeout;
    cls.attr("BUF_SIZE") = LANScanner::kBufSize;
    // Address and port form one tuple, the shape that Python's socket calls take for an IPv4
    // destination.
    cls.attr("broadcast_addr") =
        py::make_tuple(LANScanner::kBroadcastAddress, LANScanner::kBroadcastPort);
    cls.attr("cmd") = py::str(std::string(LANScanner::kCmd));
    cls.attr("__module__") = "qrncore.VKLCommService";

    // Seams, for tests only; None restores the real behaviour.
    m.def(
        "_set_lan_interfaces",
        [](py::object list) {
            // Passing nullopt removes the override, whereas an empty list sets one with no
            // interfaces.
            if (list.is_none()) return qrn::comm::setLanInterfaces(std::nullopt);
            if (PyUnicode_Check(list.ptr()) || !PySequence_Check(list.ptr()))
                throw py::type_error("interfaces must be a list or None, not " + typeNameOf(list));
            std::vector<NetInterface> nics;
            // The whole list is converted before anything is set, so a bad third entry raises and
            // leaves the earlier setting in place.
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
        [](py::object address, IntArg port) {
            // The port is converted before the address is looked at, so an unusable port raises
            // even when the address is None.
            const int p = cInt(port, "port");
            // With None the override is dropped and the port has no effect.
            if (address.is_none()) return qrn::comm::setLanDestination(std::nullopt);
            qrn::comm::setLanDestination(
                qrn::comm::UdpEndpoint{requireText(address, "address"), p});
        },
        py::arg("address"), py::arg("port") = LANScanner::kBroadcastPort,
        "Send the discovery query here instead of the limited broadcast.");
    m.def(
        "_set_lan_source_port_base",
        [](std::optional<IntArg> base) {
            // A base of 9000 gives 9002 for k = 2. The explicit optional type is needed so that
            // both arms of the conditional agree.
            qrn::comm::setLanSourcePortBase(base ? std::optional<int>(cInt(*base, "base"))
                                                 : std::nullopt);
        },
        py::arg("base"), "Use source ports base + k instead of 7025 + k (None: 7025).");
    m.def("_set_lan_allow_loopback", &qrn::comm::setLanAllowLoopback, py::arg("allow"),
          "Probe loopback source addresses too (tests on loopback).");
}

}  // namespace qrnpy

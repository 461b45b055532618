// The simulated update device, its TFTP server and the image server of firmware updates.
#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/services/dfu_device.h"
#include "sim/services/http_image_server.h"
#include "sim/services/tftp_server.h"

namespace qrnpy {

// Gives Python the three simulated services a firmware update talks to: a TFTP server that records
// uploads, a device that moves through update states, and an HTTP server that hands out images. A
// test builds a service, may set a fault, starts it, then waits for uploads or a state and reads
// back what was recorded. The start, stop and wait calls release the GIL, so other Python threads
// can run the client side meanwhile. The device has a TFTP server of its own, reached through its
// tftp property, and its faults are set apart from that server's.
void bindDfuSim(py::module_& /*m*/, py::module_& sim) {
    using qrn::sim::DfuDevice;
    using qrn::sim::HttpImageServer;
    using qrn::sim::TftpServer;
    // The state property returns these values and wait_for_state takes one. The enums are
    // registered ahead of the classes so that the generated signatures show their Python names.
    py::enum_<DfuDevice::State>(sim, "DfuState")
        .value("NORMAL", DfuDevice::State::Normal)
        .value("REBOOTING", DfuDevice::State::Rebooting)
        .value("DFU", DfuDevice::State::Dfu)
        .value("FLASHING", DfuDevice::State::Flashing)
        .value("GONE", DfuDevice::State::Gone);
    // The values are not exported into sim, so they are written DfuFault.NONE and do not clash
    // with the NONE of the other enums.
    py::enum_<DfuDevice::Fault>(sim, "DfuFault")
        .value("NONE", DfuDevice::Fault::None)
        .value("BAD_VERSION_REPLY", DfuDevice::Fault::BadVersionReply)
        .value("SILENT_VERSION", DfuDevice::Fault::SilentVersion)
        .value("IAP_REFUSED", DfuDevice::Fault::IapRefused)
        .value("SILENT_REBOOT", DfuDevice::Fault::SilentReboot)
        .value("NO_DFU_ENTRY", DfuDevice::Fault::NoDfuEntry)
        .value("NEVER_BACK", DfuDevice::Fault::NeverBack)
        .value("OLD_VERSION_BACK", DfuDevice::Fault::OldVersionBack);
    // A separate type from DfuFault: passing DfuFault.NONE to the TFTP server's set_fault raises
    // TypeError. That call also takes a block number, 1 if left out.
    py::enum_<TftpServer::Fault>(sim, "TftpFault")
        .value("NONE", TftpServer::Fault::None)
        .value("SILENT", TftpServer::Fault::Silent)
        .value("ERROR_REPLY", TftpServer::Fault::ErrorReply)
        .value("ACK0", TftpServer::Fault::Ack0)
        .value("LOSE_ACK", TftpServer::Fault::LoseAck)
        .value("DUPLICATE_ACK", TftpServer::Fault::DuplicateAck)
        .value("FOREIGN_TID", TftpServer::Fault::ForeignTid)
        .value("STOP_AFTER", TftpServer::Fault::StopAfter)
        .value("ERROR_AFTER", TftpServer::Fault::ErrorAfter);

    // Copies one upload into a plain dict, so what Python holds no longer depends on the server.
    // The lambda captures nothing, and the uploads property keeps its own copy of it after this
    // function returns.
    auto uploadDict = [](const TftpServer::Upload& u) {
        py::dict d;
        // The request and the data are wrapped as bytes because a bare std::string would be
        // decoded as UTF-8, which fails on arbitrary binary content.
        d["request"] = py::bytes(u.request);
        d["filename"] = u.filename;
        d["mode"] = u.mode;
        py::list opts;
        // A list of (name, value) tuples keeps the order of iteration and would keep a name given
        // twice, which a dict would fold into one.
        for (const auto& [k, v] : u.options) opts.append(py::make_tuple(k, v));
        d["options"] = opts;
        d["data"] = py::bytes(u.data);
        d["complete"] = u.complete;
        d["error"] = u.error;
        d["foreign_errors"] = u.foreignErrors;
        return d;
    };

    // The address has no default here, unlike the device's. Port 69 is the standard TFTP port, and
    // on many systems binding it needs extra rights, so tests may prefer a higher one.
    py::class_<TftpServer>(sim, "TftpServer", "A simulated TFTP server for write requests.")
        .def(py::init<std::string, int, bool>(), py::arg("address"), py::arg("port") = 69,
             py::arg("allow_non_loopback") = false)
        .def("start", &TftpServer::start, py::call_guard<GilRelease>())
        .def("stop", &TftpServer::stop, py::call_guard<GilRelease>())
        .def_property_readonly("address", &TftpServer::address)
        .def_property_readonly("port", &TftpServer::port)
        .def("set_fault", &TftpServer::setFault, py::arg("fault"), py::arg("block") = 1)
        .def("set_verify", &TftpServer::setVerify)
        .def("set_packet_timeout", &TftpServer::setPacketTimeout)
        .def_property_readonly("uploads",
                               [uploadDict](const TftpServer& s) {
                                   // Each read of the property builds a new list. One fetched
                                   // earlier does not grow when more uploads arrive, so read it
                                   // again after wait_for_uploads.
                                   py::list out;
                                   for (const auto& u : s.uploads()) out.append(uploadDict(u));
                                   return out;
                               })
        .def("wait_for_uploads", &TftpServer::waitForUploads, py::arg("n"),
             py::arg("timeout") = 5.0, py::call_guard<GilRelease>());

    // The tftp property returns a reference into the device, not a copy. Its reference_internal
    // policy keeps the device alive for as long as Python holds that server, so faults set through
    // it act on the device's own server.
    py::class_<DfuDevice>(sim, "DfuDevice",
                          "A simulated LAN device that can be updated (command port, "
                          "discovery, TFTP in its update mode).")
        .def(py::init([](std::string sn, int devType, std::string version, bool inDfu,
                         double rebootDelay, double flashDelay, std::string address, int tftpPort,
                         std::string discoveryAddress, bool allowNonLoopback) {
                 // Setting the fields by name makes this independent of their order in Options,
                 // and a field left out keeps its default. The texts arrive by value, so they can
                 // be moved on without another copy.
                 DfuDevice::Options o;
                 o.sn = std::move(sn);
                 o.devType = devType;
                 o.version = std::move(version);
                 o.startInDfu = inDfu;
                 o.rebootDelay = rebootDelay;
                 o.flashDelay = flashDelay;
                 o.address = std::move(address);
                 o.tftpPort = tftpPort;
                 o.discoveryAddress = std::move(discoveryAddress);
                 o.allowNonLoopback = allowNonLoopback;
                 return std::make_unique<DfuDevice>(std::move(o));
             }),
             py::arg("sn") = "DFUSIM-0001", py::arg("devtype") = 5, py::arg("version") = "1.0.0",
             py::arg("in_dfu") = false, py::arg("reboot_delay") = 0.2, py::arg("flash_delay") = 0.2,
             py::arg("address") = "", py::arg("tftp_port") = 69, py::arg("discovery_address") = "",
             py::arg("allow_non_loopback") = false)
        .def("start", &DfuDevice::start, py::call_guard<GilRelease>())
        .def("stop", &DfuDevice::stop, py::call_guard<GilRelease>())
        .def_property_readonly("address", &DfuDevice::address)
        .def_property_readonly("discovery_address", &DfuDevice::discoveryAddress)
        .def_property_readonly("tftp_port", &DfuDevice::tftpPort)
        .def_property_readonly("state", &DfuDevice::state)
        .def_property_readonly("version", &DfuDevice::version)
        .def_property_readonly("commands", &DfuDevice::commands)
        .def("set_fault", &DfuDevice::setFault)
        .def("wait_for_state", &DfuDevice::waitForState, py::arg("state"), py::arg("timeout") = 5.0,
             py::call_guard<GilRelease>())
        .def_property_readonly(
            "tftp", [](DfuDevice& d) -> TftpServer& { return d.tftp(); },
            py::return_value_policy::reference_internal)
        .def_static(
            "image",
            [](const std::string& version, std::size_t size) {
                // Returned as bytes so that the content is not decoded as text. The result can go
                // straight into HttpImageServer.serve, which takes its body as bytes.
                return py::bytes(DfuDevice::image(version, size));
            },
            py::arg("version"), py::arg("size") = 2048,
            "An image that flashes `version` (a line \"SIMFW:<version>\" at its start).");

    // By socket convention port 0 asks the system for a free port, so a test should read the port
    // from the running server instead of assuming one.
    py::class_<HttpImageServer>(sim, "HttpImageServer", "A loopback HTTP server for images.")
        .def(py::init<std::string, int>(), py::arg("address") = "", py::arg("port") = 0)
        .def("start", &HttpImageServer::start, py::call_guard<GilRelease>())
        .def("stop", &HttpImageServer::stop, py::call_guard<GilRelease>())
        .def_property_readonly("address", &HttpImageServer::address)
        .def_property_readonly("port", &HttpImageServer::port)
        .def("url", &HttpImageServer::url)
        .def(
            "serve",
            [](HttpImageServer& s, const std::string& path, py::bytes body, int status) {
                // The cast copies the body by length, so zero bytes inside an image survive and
                // the Python object need not outlive the call. The status goes along with the
                // body, so a 404 with content can be served too.
                s.serve(path, body.cast<std::string>(), status);
            },
            py::arg("path"), py::arg("body"), py::arg("status") = 200)
        .def("redirect", &HttpImageServer::redirect, py::arg("path"), py::arg("location"),
             py::arg("status") = 302)
        .def("set_delay", &HttpImageServer::setDelay)
        .def_property_readonly("requests", &HttpImageServer::requests);
}

}  // namespace qrnpy

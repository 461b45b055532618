// _TCPConn, the connection to a LAN device.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "comm/tcp_conn.h"
#include "convert.h"
#include "core/log.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::comm::DevConnection;
using qrn::comm::TcpConn;

}  // namespace

// Binds the TCP connection used for LAN devices, from opening and keep-alive to framed commands
// and raw bytes. The methods that do network work follow one pattern: numbers and commands become
// plain C++ values while errors can still be raised in Python, then the GIL is released for the
// call. Results that need a Python object are built after the GIL is back. The raw byte methods
// take and return bytes without any text conversion.
void bindTcpConn(py::module_& m, py::module_&) {
    // No trampoline is given here, so an override in a Python subclass is seen by Python callers
    // but not by virtual calls made from C++.
    py::class_<TcpConn, DevConnection, std::shared_ptr<TcpConn>> cls(m, "_TCPConn");
    cls.def(py::init([](py::str address, IntArg port) {
                // cInt gets the argument's name so that its error can say which value was wrong.
                return std::make_shared<TcpConn>(address.cast<std::string>(), cInt(port, "port"));
            }),
            py::arg("address") = TcpConn::kDefaultAddress, py::arg("port") = TcpConn::kDefaultPort)
        .def_property(
            "HOST", [](const TcpConn& c) { return c.host(); },
            [](TcpConn& c, py::str h) { c.setHost(h.cast<std::string>()); })
        .def_property("PORT", &TcpConn::port,
                      [](TcpConn& c, IntArg port) { c.setPort(cInt(port, "PORT")); })
        // The private fields, under the names the host gives them, for inspection.
        .def_property_readonly("_TCPConn__TIMEOUT", &TcpConn::heldTimeout)
        .def_property_readonly("_TCPConn__TcpReady", &TcpConn::ready)
        .def(
            "initConnection",
            [](TcpConn& c, IntArg retry) {
                // This may raise a Python error, which is possible only while the GIL is held;
                // hence it precedes the release.
                const int n = cInt(retry, "retry");
                GilRelease release;
                return c.initConnection(n);
            },
            py::arg("retry") = 3)
        .def(
            "getConnAvailable",
            [](TcpConn& c) {
                GilRelease release;
                return c.getConnAvailable();
            },
            "Check connection is ready or not.")
        .def(
            "setConnTimeout",
            [](TcpConn& c, std::optional<FloatArg> timeout) {
                std::optional<double> t;
                // The number is copied out of its wrapper into a plain optional. None stays unset
                // and is passed on as such.
                if (timeout) t = timeout->v;
                GilRelease release;
                c.setConnTimeout(t);
            },
            py::arg("timeout") = py::none())
        .def(
            "_set_tcp_keepalive",
            [](TcpConn& c, IntArg afterIdle, IntArg interval, IntArg maxFails) {
                // All three values are converted before the connection is touched, so a bad
                // max_fails does not leave the first two applied.
                const int idle = cInt(afterIdle, "after_idle_sec");
                const int every = cInt(interval, "interval_sec");
                const int fails = cInt(maxFails, "max_fails");
                GilRelease release;
                c.setTcpKeepalive(idle, every, fails);
            },
            py::arg("after_idle_sec") = 10, py::arg("interval_sec") = 5, py::arg("max_fails") = 4,
            "Must set keep-alive after connection.")
        .def(
            "sendCmd",
            [](TcpConn& c, py::handle cmd, qrn::RspType rspType, double userDelay) {
                // Fails before any traffic if the command has no core form.
                qrn::Value v = fromPy(cmd);
                // The exchange asks whether debug lines are on several times; asked here,
                // where the interpreter lock is held, it need not take the lock back.
                qrn::LogLevelSnapshot levels;
                (void)c.logger().enabled(qrn::LogLevel::Debug);
                // Declared after the level snapshot, so it is destroyed first and the GIL is held
                // again when the snapshot ends. Keep this order.
                GilRelease release;
                return c.sendCmd(v, rspType, userDelay);
            },
            py::arg("cmd"), py::arg("rspType") = qrn::RspType::RSP_NONE,
            py::arg("user_delay") = TcpConn::kDefaultUserDelay)
        .def("closeConnection",
             [](TcpConn& c) {
                 // Closing may have to wait, and holding the GIL meanwhile would stop the other
                 // Python threads.
                 GilRelease release;
                 return c.closeConnection();
             })
        .def(
            "pureSendTcpCmd",
            [](TcpConn& c, py::handle cmd) {
                // Unlike sendCmd, this path takes neither a response type nor a delay.
                qrn::Value v = fromPy(cmd);
                GilRelease release;
                return c.pureSendTcpCmd(v);
            },
            py::arg("cmd"), "Only send cmd, not handle general send/recv.")
        .def(
            "pureRecvTcp",
            [](TcpConn& c, IntArg bufSize) {
                // Sizes are read as 64-bit values, not through cInt as the port and retry count
                // are.
                const int64_t n = int64Of(bufSize.v, "bufSize");
                GilRelease release;
                return c.pureRecvTcp(n);
            },
            py::arg("bufSize") = TcpConn::kBufSize,
            "Only recv from tcp, only support STRING currently.")
        .def(
            "sendRawBytes",
            [](TcpConn& c, py::handle data) {
                // Only bytes are accepted; a bytearray or a str is refused instead of being
                // converted.
                if (!PyBytes_Check(data.ptr()))
                    throw py::type_error("data must be bytes, not " + typeNameOf(data));
                // Copies the data by length, so zero bytes inside it are kept: b"a\x00b" gives
                // three bytes. The copy is what allows the send to run without the GIL.
                std::string bytes = py::reinterpret_borrow<py::bytes>(data);
                GilRelease release;
                return c.sendRawBytes(bytes);
            },
            py::arg("data"), "Send raw bytes without encoding.")
        .def(
            "recvRawBytes",
            [](TcpConn& c, IntArg bufSize) {
                const int64_t n = int64Of(bufSize.v, "bufSize");
                // Declared outside the inner block so the data outlives the release and can be
                // wrapped once the GIL is back.
                std::string data;
                {
                    GilRelease release;
                    data = c.recvRawBytes(n);
                }
                // Returning the std::string directly would make pybind11 decode it as UTF-8, which
                // raises on a byte such as 0xff.
                return py::bytes(data);
            },
            py::arg("bufSize") = TcpConn::kBufSize, "Receive raw bytes without decoding.");
    // Copied once when the module is set up; assigning to them from Python does not alter the C++
    // constants.
    cls.attr("delay") = TcpConn::kDelay;
    cls.attr("win_min_delay") = TcpConn::kWinMinDelay;
    cls.attr("worst_perf_time") = TcpConn::kWorstPerfTime;
    cls.attr("BUF_SIZE") = TcpConn::kBufSize;
    cls.attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

// SerialDevice of qrncore.sim: a simulated serial device on a pseudo-terminal.
#include "sim/transports/serial_device.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"

namespace qrnpy {

namespace {

using qrn::sim::SerialDevice;

// One line of a simulated answer: text, bytes, or a result record (its JSON form).
std::string lineArg(py::handle h) {
    // Text is stored as its UTF-8 encoding, while the bytes branch below copies the content
    // unchanged, so bytes is the way to script a line that is not valid UTF-8.
    if (PyUnicode_Check(h.ptr())) return h.cast<std::string>();
    if (PyBytes_Check(h.ptr()))
        return std::string(py::bytes(py::reinterpret_borrow<py::object>(h)));
    // Any object with a toJson method is accepted, not just a result record. Its result must
    // convert to a string, or the cast throws.
    if (py::hasattr(h, "toJson")) return h.attr("toJson")().cast<std::string>();
    throw py::type_error("a reply line must be str, bytes or RetType");
}

// None: silence; a list or tuple: several lines; anything else: one line.
SerialDevice::Reply replyArg(py::handle reply, double delay, bool raw) {
    SerialDevice::Reply r;
    // Delay and raw are set before the early return for None, so a silent reply carries them too.
    r.delay = delay;
    r.raw = raw;
    // Silence is simply a reply without lines. An empty list or tuple ends up the same way,
    // because its loop adds nothing.
    if (reply.is_none()) return r;
    // Only these two types are spread over several lines. A str is iterable too, but must stay one
    // line and not become one line per character. Other iterables, such as a generator, go to
    // lineArg as a single item and raise its type error.
    if (py::isinstance<py::list>(reply) || py::isinstance<py::tuple>(reply)) {
        // Items may mix types: ["a", b"b"] gives two lines. Lists are not flattened, so a nested
        // one is refused by lineArg, and the exception discards the whole reply, not just that
        // item.
        for (auto item : reply) r.lines.push_back(lineArg(item));
    } else {
        r.lines.push_back(lineArg(reply));
    }
    return r;
}

// Converts recorded lines for Python without ever failing on their encoding. pybind11's own string
// conversion raises on invalid UTF-8, which would make the log unreadable after one stray byte;
// "replace" puts U+FFFD in its place, so the original byte can't be recovered from the result. The
// decoder returns a new reference, hence reinterpret_steal: borrowing would leak each string.
py::list textList(const std::vector<std::string>& items) {
    py::list out;
    for (const auto& s : items)
        out.append(py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace")));
    return out;
}

}  // namespace

// Methods with plain C++ arguments use R to drop the interpreter lock during the call. Those that
// take a py::handle must not, because replyArg reads Python objects and needs the lock.
void bindComPortSim(py::module_&, py::module_& sim) {
    using R = py::call_guard<GilRelease>;
    py::class_<SerialDevice, std::shared_ptr<SerialDevice>>(
        sim, "SerialDevice",
        "A serial device on a pseudo-terminal: answers 'IDN?' and JSON commands, records "
        "them, and injects faults. Use it as a context manager or with start()/stop().")
        .def(py::init([](const std::string& identity, py::handle defaultReply,
                         const std::string& bootLine, bool bootOnOpen, double bootDelay,
                         const std::string& lineEnd) {
                 auto d = std::make_shared<SerialDevice>();
                 d->setIdentity(identity);
                 // Using replyArg here gives the constructor the same choices as
                 // set_default_reply, so default_reply=None makes a device that stays silent
                 // unless a command has its own reply. Delay and raw can't be given here and start
                 // as 0 and false.
                 d->setDefaultReply(replyArg(defaultReply, 0, false));
                 d->setBootLine(bootLine);
                 d->setBootOnOpen(bootOnOpen);
                 d->setBootDelay(bootDelay);
                 d->setLineEnd(lineEnd);
                 return d;
             }),
             py::kw_only(), py::arg("identity") = "PD-00000001,1.0,0",
             py::arg("default_reply") = R"({"RetCode": 0})", py::arg("boot_line") = "",
             py::arg("boot_on_open") = false, py::arg("boot_delay") = 0.0,
             py::arg("line_end") = "\r\n")
        .def("start",
             [](std::shared_ptr<SerialDevice> d) {
                 {
                     // The lock is released for start() alone and taken back before the device is
                     // returned. Returning the shared_ptr yields the same Python object, which
                     // allows d = SerialDevice().start().
                     GilRelease release;
                     d->start();
                 }
                 return d;
             })
        .def("stop", &SerialDevice::stop, R())
        .def("__enter__",
             [](std::shared_ptr<SerialDevice> d) {
                 {
                     GilRelease release;
                     d->start();
                 }
                 return d;
             })
        .def("__exit__",
             [](SerialDevice& d, py::args) {
                 // Declared before stop() so that other Python threads can go on while the device
                 // shuts down. With no return value, an exception raised in the with block is not
                 // suppressed.
                 GilRelease r;
                 d.stop();
             })
        .def_property_readonly("path", &SerialDevice::path)
        .def_property_readonly("running", &SerialDevice::running)
        .def("set_identity", &SerialDevice::setIdentity, py::arg("text"), R())
        .def(
            "set_reply",
            [](SerialDevice& d, const std::string& cmd, py::handle reply, double delay, bool raw) {
                // The reply is converted once, at this call: changing the list afterwards has no
                // effect on the scripted answer.
                d.setReply(cmd, replyArg(reply, delay, raw));
            },
            py::arg("cmd"), py::arg("reply"), py::arg("delay") = 0.0, py::arg("raw") = false,
            "Answer to one command: a line (str, bytes or RetType), a list of lines, or None "
            "for silence.")
        .def(
            "set_default_reply",
            [](SerialDevice& d, py::handle reply, double delay, bool raw) {
                d.setDefaultReply(replyArg(reply, delay, raw));
            },
            py::arg("reply"), py::arg("delay") = 0.0, py::arg("raw") = false)
        .def(
            "queue_reply",
            [](SerialDevice& d, py::handle reply, double delay, bool raw) {
                // Conversion comes first, so a reply of the wrong type raises without adding an
                // entry to the queue.
                d.queueReply(replyArg(reply, delay, raw));
            },
            py::arg("reply"), py::arg("delay") = 0.0, py::arg("raw") = false,
            "Answer to the next command, whatever it is (queued in order).")
        .def("clear_replies", &SerialDevice::clearReplies, R())
        .def("set_boot_line", &SerialDevice::setBootLine, py::arg("line"), R())
        .def("set_boot_on_open", &SerialDevice::setBootOnOpen, py::arg("on"), R())
        .def("emit_line", &SerialDevice::emitLine, py::arg("line"), R())
        .def("set_quiet_gap", &SerialDevice::setQuietGap, py::arg("seconds"), R())
        .def("set_silent", &SerialDevice::setSilent, py::arg("on") = true, R())
        .def("set_reply_delay", &SerialDevice::setReplyDelay, py::arg("seconds"), R())
        .def("set_chatter", &SerialDevice::setChatter, py::arg("line"), R())
        .def("set_stalled", &SerialDevice::setStalled, py::arg("on") = true, R())
        .def("set_open_error", &SerialDevice::setOpenError, py::arg("errno"), R())
        .def("unplug", &SerialDevice::unplug, R())
        .def("power_cycle", &SerialDevice::powerCycle, R())
        .def_property_readonly("commands",
                               [](const SerialDevice& d) { return textList(d.commands()); })
        .def("wait_for_commands", &SerialDevice::waitForCommands, py::arg("n"),
             py::arg("timeout") = 2.0, R())
        .def_property_readonly("dtr_assertions", &SerialDevice::dtrAssertions)
        .def_property_readonly("dtr_log", &SerialDevice::dtrLog)
        .def("clear_records", &SerialDevice::clearRecords, R());
}

}  // namespace qrnpy

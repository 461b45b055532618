// _webConn: the web-mode connection, whose transport is the host's Python callback.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "comm/comm_service.h"
#include "comm/web_conn.h"
#include "convert.h"
#include "py_error.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::comm::WebConn;

// Lets the core call a Python function through its own callback interface. The core may call or
// drop it on a thread that does not hold the GIL, so call() works inside underGil and the
// destructor goes through releaseSafely.
class PyWebCallback : public qrn::comm::WebCallback {
  public:
    explicit PyWebCallback(py::object fn) : fn_(std::move(fn)) {}
    // Empties fn_ before the member's own destructor runs, which then has no reference count left
    // to touch without the GIL.
    ~PyWebCallback() override { releaseSafely(fn_); }
    const py::object& function() const { return fn_; }
    qrn::RetType call(const std::string& sn, const qrn::Value& cmd, qrn::RspType rsp) override {
        return underGil([&]() -> qrn::RetType {
            try {
                // The callable must return a RetType record, or the cast inside resolvedRecord
                // throws. Its message and data become plain data here, while the GIL is still
                // held.
                return resolvedRecord(callPy(fn_, sn, toPy(cmd), rsp));
            } catch (py::error_already_set& e) {
                // A result made from it names the error only; a Python caller gets it
                // unchanged.
                raiseFromHost(e, "Comm", "Exception from the web callback for " + sn);
            }
        });
    }

  private:
    py::object fn_;
};

// None becomes a null callback, which callbackObject turns back into None, so "no callback"
// survives the trip both ways.
std::shared_ptr<qrn::comm::WebCallback> callbackOf(py::object fn) {
    if (fn.is_none()) return nullptr;
    return std::make_shared<PyWebCallback>(std::move(fn));
}

// Returns the very callable that was set. A null callback, or one that is not a PyWebCallback,
// fails the dynamic_cast and reads as None.
py::object callbackObject(const WebConn& c) {
    auto* cb = dynamic_cast<PyWebCallback*>(c.callback().get());
    return cb ? cb->function() : py::none();
}

}  // namespace

// The properties can only be read; the callback is replaced through set_web_callback.
// _batch_cmd_list is copied anew at each read, so a value read earlier does not follow later
// changes of the batch.
void bindWebConn(py::module_& m, py::module_&) {
    py::class_<WebConn, qrn::Object, std::shared_ptr<WebConn>>(m, "_webConn")
        .def(py::init([](py::object sn, py::object callback, py::object clientId) {
                 return std::make_shared<WebConn>(requireText(sn, "sn"), callbackOf(callback),
                                                  requireText(clientId, "web_client_id"));
             }),
             py::arg("sn"), py::arg("web_callback"), py::arg("web_client_id"))
        .def_property_readonly("sn", &WebConn::sn)
        .def_property_readonly("web_client_id", &WebConn::clientId)
        .def_property_readonly("web_callback", &callbackObject)
        .def_property_readonly("_batch_cmd_list",
                               [](const WebConn& c) { return readOnlyCopy(qrn::Value(c.batch())); })
        .def(
            "sendCmd",
            [](WebConn& c, py::handle cmd, qrn::RspType rspType,
               py::handle applySending) -> py::object {
                // Any Python object is accepted as the flag. Its truth test may run Python code,
                // and -1 means that code raised.
                int apply = PyObject_IsTrue(applySending.ptr());
                if (apply < 0) throw py::error_already_set();
                // Holds its own reference, so the callable stays alive even if it replaces the
                // connection's callback while it runs.
                py::object fn = callbackObject(c);
                if (apply && fn.is_none()) return py::cast(c.sendCmd(fromPy(cmd), rspType, true));
                // An empty result means there is nothing to hand to the host now; the caller then
                // gets an OK record with 0 as its data.
                std::optional<qrn::Value> out = c.prepare(fromPy(cmd), apply == 1);
                if (!out) return py::cast(qrn::RetType::ok(qrn::Value(0)));
                // The host's own result object goes back to the caller unchanged.
                py::object ret = fn(c.sn(), toPy(*out), rspType);
                // Reached only when the host's callable has returned. If it raises, the exception
                // leaves first and commit() is not called.
                c.commit();
                return ret;
            },
            py::arg("cmd"), py::arg("rspType") = qrn::RspType::RSP_NONE,
            py::arg("apply_sending") = true)
        .def(
            "setConnTimeout",
            [](WebConn& c, py::handle timeout) {
                // bool is a subclass of int in Python, so True would pass the number test as 1
                // unless it were refused first.
                if (PyBool_Check(timeout.ptr()) ||
                    !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())))
                    throw py::type_error("timeout must be a number, not " + typeNameOf(timeout));
                // int() semantics: inf and nan raise as Python does; any size is sent.
                py::object number = py::reinterpret_borrow<py::object>(timeout);
                // A float such as 2.5 is not rounded here but reaches the core as a float; an
                // integer past 64 bits goes over as its decimal digits.
                c.setConnTimeout(fromPy(PyFloat_Check(timeout.ptr()) ? number : py::int_(number)));
            },
            py::arg("timeout"), "Set connection timeout.")
        .def(
            "set_web_callback",
            [](WebConn& c, py::object callback) { c.setWebCallback(callbackOf(callback)); },
            py::arg("web_callback"))
        // Saved without its callback: the host binds a new one after restoring.
        .def(py::pickle(
            [](const WebConn& c) {
                // The restoring function below reads these three items by position, so both must
                // change together.
                return py::make_tuple(c.sn(), c.clientId(), toPy(qrn::Value(c.batch())));
            },
            [](py::tuple t) {
                // With a null callback, sendCmd with apply_sending set goes to the core's own
                // sendCmd until set_web_callback is called.
                auto c = std::make_shared<WebConn>(t[0].cast<std::string>(), nullptr,
                                                   t[1].cast<std::string>());
                c->setBatch(fromPy(t[2]).asList());
                return c;
            }))
        .attr("__module__") = "qrncore.VKLCommService";
}

// Takes the callable and the client id by the same rules as _webConn: None gives no callback, and
// the id passes through requireText.
void bindWebCommService(py::module_& m, py::module_&) {
    using qrn::comm::WebCommService;
    py::class_<WebCommService, qrn::Object, std::shared_ptr<WebCommService>>(
        m, "VKLWebCommService", "VKL Web Service for communication.")
        .def(py::init([](py::object callback, py::object clientId) {
                 return std::make_shared<WebCommService>(callbackOf(callback),
                                                         requireText(clientId, "web_client_id"));
             }),
             py::arg("web_callback"), py::arg("web_client_id"))
        .def(
            "set_web_callback",
            [](WebCommService& s, py::object callback) { s.setWebCallback(callbackOf(callback)); },
            py::arg("web_callback"))
        .def(
            "initDeviceConn",
            [](WebCommService& s, py::object sn) {
                return s.initDeviceConn(requireText(sn, "sn"));
            },
            py::arg("sn"))
        .attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

// DevConnection: the connection interface, subclassable from Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "comm/connection.h"
#include "convert.h"
#include "py_error.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::comm::DevConnection;

// Lets Python code implement the connection interface and lets C++ call that implementation
// through the virtual methods. A call from Python enters a lambda or guarded method in
// bindCommBase, which releases the GIL and calls the virtual method. When the object is a Python
// subclass, the trampoline then looks up the Python override and runs it. sendCmd is written out
// by hand because it also converts the command, drops a missing delay and rewraps Python
// exceptions.
class PyDevConnection : public DevConnection {
  public:
    std::string typeName() const override { return "DevConnection"; }
    bool initConnection() override { QRN_OVERRIDE_PURE(bool, DevConnection, initConnection, ); }
    std::optional<bool> getConnAvailable() override {
        QRN_OVERRIDE_PURE(std::optional<bool>, DevConnection, getConnAvailable, );
    }
    void setConnTimeout(std::optional<double> timeout) override {
        QRN_OVERRIDE_PURE(void, DevConnection, setConnTimeout, timeout);
    }
    qrn::RetType sendCmd(const qrn::Value& cmd, qrn::RspType rspType,
                         std::optional<double> userDelay) override {
        // Callers arrive with the GIL released, so the override lookup, the argument conversion
        // and the call itself all have to stay inside this lambda.
        return underGil([&]() -> qrn::RetType {
            // The cast hands pybind11 the bound C++ type and its pointer, by which it finds the
            // Python instance. The result is empty when the Python class defines no sendCmd.
            py::function f = py::get_override(static_cast<const DevConnection*>(this), "sendCmd");
            if (!f)
                py::pybind11_fail("Tried to call pure virtual function \"DevConnection::sendCmd\"");
            try {
                // Leave out a missing delay so the Python implementation's own default applies.
                py::object r = userDelay ? callPy(f, toPy(cmd), rspType, *userDelay)
                                         : callPy(f, toPy(cmd), rspType);
                return resolvedRecord(r);
            } catch (py::error_already_set& e) {
                // For a bound method the owner is the instance, so the message names its class;
                // any other callable stands for itself. Both are borrowed pointers, kept alive by
                // f.
                py::handle self = PyMethod_Check(f.ptr()) ? PyMethod_GET_SELF(f.ptr()) : f.ptr();
                // This has to throw, since the lambda has no value to return after it.
                raiseFromHost(e, "Comm", "Exception from " + typeNameOf(self) + ".sendCmd");
            }
        });
    }
    bool closeConnection() override { QRN_OVERRIDE_PURE(bool, DevConnection, closeConnection, ); }
};

}  // namespace

void bindCommBase(py::module_& m, py::module_&) {
    py::class_<DevConnection, qrn::Object, PyDevConnection, std::shared_ptr<DevConnection>> cls(
        m, "DevConnection");
    // init_alias builds a PyDevConnection even when the Python type is not a subclass, so the
    // virtual calls reach the trampoline.
    cls.def(py::init_alias<>())
        // These wait on the connection's lock, which an exchange holds without the GIL.
        .def("initConnection", &DevConnection::initConnection, py::call_guard<GilRelease>())
        .def("getConnAvailable", &DevConnection::getConnAvailable,
             "Check connection is ready or not.", py::call_guard<GilRelease>())
        .def("setConnTimeout", &DevConnection::setConnTimeout, py::arg("timeout") = py::none(),
             py::call_guard<GilRelease>())
        .def(
            "sendCmd",
            [](DevConnection& c, py::handle cmd, qrn::RspType rspType,
               std::optional<double> userDelay) {
                // Conversion reads Python objects and can raise, so it comes before the release.
                // From here on only the core value is used.
                qrn::Value v = fromPy(cmd);
                GilRelease release;
                return c.sendCmd(v, rspType, userDelay);
            },
            // None: the connection's own default delay.
            py::arg("cmd"), py::arg("rspType") = qrn::RspType::RSP_NONE,
            py::arg("user_delay") = py::none())
        .def("closeConnection", &DevConnection::closeConnection, py::call_guard<GilRelease>());

    // These are the five methods the trampoline forwards to Python; a new pure virtual needs an
    // entry here as well as an override there.
    makeAbstract(cls, {"closeConnection", "getConnAvailable", "initConnection", "sendCmd",
                       "setConnTimeout"});
    cls.attr("__module__") = "qrncore.VKLCommService";
}

}  // namespace qrnpy

// QRNCoreService, the service facade. The core (src/service) keeps the directories and the
// scan table; this unit adds what needs Python objects: the logger, the communication
// service, the device registry and finalisation. Forwarding by serial number and
// serialisation have units of their own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "core/errors.h"
#include "core/utils.h"
#include "devices/base.h"
#include "ints.h"
#include "service/facade.h"
#include "service/paths.h"

// Builds the service object around the core and runs devices through it. Construction prepares
// directories, then logging, then the communication service, and stops early when the directories
// fail. A scan fills the core's table; initDev takes address and type from that table or from the
// caller, gets a connection and puts the device in the registry. DeInitDev and finalisation take
// entries out again; finalisation runs from __del__ or the destructor. The registry and
// failedStart are shared state: failedStart marks registered devices whose start-up has not
// succeeded. The binding function publishes all this and installs the attribute look-up.
QRN_ENUM_CASTER(qrn::ScanFilter)

namespace qrnpy {

namespace svc {

// The module is imported at the first call and kept in a heap object that is not freed, so static
// destruction drops no Python reference after the interpreter has ended. The attribute is looked
// up anew on each call, so a name rebound in the Python module takes effect.
py::object ns(const char* name) {
    static auto* module = new py::object(py::module_::import("qrncore.QRNCoreService"));
    return module->attr(name);
}

// _createDirectory: the directory with its parents; reports a failure and answers false.
bool createDirectory(const Facade& f, const std::string& dir) {
    py::object exc;
    try {
        (void)qrn::utils::fsPath(dir);
    } catch (const qrn::Error& e) {
        // Refused as Python's file functions refuse it, before anything is made.
        exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(e.what());
    }
    if (!exc) {
        auto err = qrn::service::makeDirectories(dir);
        if (!err) return true;
        // Called with an error number, OSError picks the matching subclass: EACCES gives a
        // PermissionError. The object is made to be logged and is not raised.
        exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            err->err, py::module_::import("os").attr("strerror")(err->err), err->path);
    }
    // During construction the directories are made before the logger exists, so the printed line
    // below may be the sole report.
    if (f.logger)
        callPython(f.logger.attr("error"),
                   py::make_tuple("Error creating directory '%s': %s", logStrOf(dir), exc),
                   py::dict(py::arg("exc_info") = exc));
    py::print(logStrOf("Wrong permission to create " + qrn::service::absolutePath(dir) +
                       "! please check your permission -> init failed"),
              py::arg("flush") = true);
    return false;
}

bool Host::createDirectory(const std::string& dir) {
    return hostCall([&] { return svc::createDirectory(f_, dir); });
}

// DeInitDev: in web mode "disconnect" first; then the entry goes.
py::object deInitDev(Facade& f, py::handle sn) {
    py::dict reg = f.registry();
    PyObject* found = findDevice(f, sn);
    if (!found) {
        std::string msg = "[DeInit] Can not find sn: " + text(sn);
        callPy(f.log().attr("error"), logStrOf(msg));
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
    }
    // findDevice hands back a bare pointer; holding a reference keeps the device alive through the
    // Python calls below and its removal from the registry.
    auto device = py::reinterpret_borrow<py::object>(found);
    if (truthy(device.attr("is_web_mode"))) {
        py::object conn = device.attr("connection");
        // The command goes out before the removal: if it raises, the device is still registered
        // and DeInitDev can be called again.
        if (truthy(conn.attr("web_callback"))) conn.attr("sendCmd")("disconnect");
    }
    if (PyDict_DelItem(reg.ptr(), sn.ptr()) != 0) throw py::error_already_set();
    // Clears the start-up mark with the entry, so that a later device of this serial number starts
    // without it. A key that is not str cannot be in this set of strings.
    if (PyUnicode_Check(sn.ptr())) f.failedStart.erase(sn.cast<std::string>());
    callPy(f.log().attr("debug"), "DeInit for %s", logArg(sn));
    return retType(qrn::RetType());
}

// Finalisation: every registered device is de-initialised; the first error ends it, logged.
void finalise(Facade& f) {
    // Set before any work, so the destructor does not repeat a finalisation that __del__ has
    // begun, even one that stopped on an error.
    f.finalised = true;
    if (!f.logger || !f.devices) return;  // construction stopped early
    try {
        callPy(f.logger.attr("debug"), "DeInit QRNCore Service");
        // deInitDev deletes from the registry, and a Python dict must not change size while it is
        // iterated, so the loop runs over a list of the keys.
        py::list snapshot(f.registry().attr("keys")());
        for (auto sn : snapshot) deInitDev(f, sn);
    } catch (py::error_already_set& e) {
        // What isFailure does not count as a failure travels on to the caller; from the destructor
        // it ends up in discard_as_unraisable.
        if (!isFailure(e)) throw;
        try {
            callPython(f.logger.attr("error"), py::make_tuple("Error in DeInitDev: %s", e.value()),
                       py::dict(py::arg("exc_info") = errorWithTrace(e)));
        } catch (py::error_already_set&) {
        }
    }
}

Facade::~Facade() {
    // release() gives up the pointers without lowering the reference counts, so the member
    // destructors that follow find null and call nothing in Python.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
        // The interpreter is going away: nothing may run or be released any more.
        for (py::object* o : {&logger, &comm, &webClientId, &devices}) (void)o->release();
        return;
    }
    if (finalised) return;
    py::error_scope keep;  // an error on its way up stays as it was
    try {
        finalise(*this);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("qrncore service");  // a request to stop, as in a __del__
    } catch (...) {
    }
}

}  // namespace svc

namespace {

using namespace svc;

bool isOk(py::handle ret) {
    if (!py::isinstance<qrn::RetType>(ret)) return true;  // not a result: nothing failed
    return ret.cast<const qrn::RetType&>().code == qrn::RetCode::OK;
}

// ---- construction -----------------------------------------------------------------------

std::unique_ptr<Facade> construct(py::object webCallback, py::object webClientId,
                                  py::object workingRoot) {
    // From here the pointer owns the facade: if a later step raises, the destructor runs and
    // finalise returns early, because the device registry is set at the very end.
    auto f = std::make_unique<Facade>();
    Host host(*f);
    f->core.running = false;
    py::object version = ns("__version__");
    f->core.version = text(version);
    std::optional<std::string> root;
    if (!workingRoot.is_none()) root = pathOf(workingRoot);
    // A false answer still returns the object, with running false and no logger, communication
    // service or device registry. A service that could not prepare its directories is therefore
    // recognised by running, not by an exception.
    if (!f->core.prepareDirectories(root, host)) return f;

    // The default set-up puts its file in the log directory, so this call follows the preparation
    // of the directories.
    ns("VKLLogging")().attr("applyLogger")(py::none());
    py::object logging = py::module_::import("logging");
    // An empty id counts as none here and gets the plain logger, while webClientId below keeps the
    // value as passed. With an id, the adapter adds it to the records as user, the field that the
    // web log format prints.
    if (!webClientId.is_none() && truthy(webClientId)) {
        py::dict extra;
        extra["user"] = webClientId;
        f->logger =
            logging.attr("LoggerAdapter")(logging.attr("getLogger")("QRNCoreServiceJson"), extra);
    } else {
        f->logger = logging.attr("getLogger")("QRNCoreService");
    }
    f->core.logStartLines(!webCallback.is_none(), host);
    f->core.running = true;
    callPy(f->logger.attr("info"), "Init successfully");

    if (webCallback.is_none()) {
        f->comm = ns("VKLCommService")();
    } else {
        // The web service takes only a text as client id; without one no web connection
        // is ever made through it (initDev and _setWebCallback need the id).
        f->comm =
            ns("VKLWebCommService")(webCallback, webClientId.is_none() ? py::str("") : webClientId);
    }
    f->webClientId = webClientId;
    f->hasWebClientId = true;
    f->core.scanInfo.emplace();
    f->devices = py::dict();
    return f;
}

// ---- scanning and initialisation --------------------------------------------------------

std::vector<std::string> recordsOf(py::handle list) {
    // The whole list is converted before the caller goes on, so one bad record raises while the
    // Python list is still untouched.
    std::vector<std::string> out;
    for (auto r : list) {
        if (!PyUnicode_Check(r.ptr()))
            throw py::type_error("a scan record must be str, not " + typeNameOf(r));
        out.push_back(r.cast<std::string>());
    }
    return out;
}

// Assigns to list[:], which changes the list object in place: ['a', 'b'] with the single record
// 'a' becomes ['a'] for everyone who holds that list.
void refill(py::handle list, const std::vector<std::string>& records) {
    py::list fresh;
    for (const auto& r : records) fresh.append(r);
    list.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), fresh);
}

py::object scanDevices(py::object self, py::object interface, py::object callback,
                       py::object keepDevs) {
    if (!PyList_Check(keepDevs.ptr()))
        throw py::type_error("scanDevices() argument 'keepDevs' must be list, not " +
                             typeNameOf(keepDevs));
    Facade& f = facadeOf(self);
    Host host(f);
    bool web = truthy(callback);
    py::list snapshot(f.registry().attr("keys")());
    for (auto sn : snapshot) {
        // PySequence_Contains gives 1 for a device to keep, 0 for one to drop, and -1 with a
        // Python error set, which the next line raises. Without a callback keepDevs is not
        // consulted. With A and B registered and keepDevs ['A'], web mode de-initialises B, while
        // the other mode de-initialises both.
        if (web && PySequence_Contains(keepDevs.ptr(), sn.ptr()) == 1) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        deInitDev(f, sn);
    }
    py::object mode = py::cast(qrn::ScanMode::SCAN_NORMAL);
    // A plain int becomes a member of the interface enum, so the callback and the communication
    // service both receive the enum type.
    if (PyLong_Check(interface.ptr()))
        interface = enumClass(qrn::enumInfoOf(qrn::DevInterface{}))(interface);
    py::object ret =
        web ? callback(mode, interface) : f.commService().attr("scanDevices")(mode, interface);
    py::object list = ret.attr("RetData");
    // Checked before the result code is looked at, so even a failed scan has to carry a list.
    if (!PyList_Check(list.ptr()))
        throw py::type_error("scan result data must be a list of records, not " + typeNameOf(list));
    auto records = recordsOf(list);
    // Compared by identity: a plain int equal to OK does not count as success.
    bool ok = py::object(ret.attr("RetCode")).is(py::cast(qrn::RetCode::OK));
    if (!f.core.scanInfo) Facade::missing("scan_info");
    // When takeScan answers false, the list stays as the scan delivered it. Otherwise records, as
    // it stands after the call, is written back into the result's own list, and the scan's result
    // object is returned.
    if (!f.core.takeScan(ok, records, host)) return ret;
    refill(list, records);
    return ret;
}

py::object getScanInfo(py::object self, py::object sn, py::object filter) {
    Facade& f = facadeOf(self);
    Host host(f);
    if (!f.core.scanInfo) Facade::missing("scan_info");
    // A filter that is not a ScanFilter member raises nothing here: which stays empty, and the
    // core is called without a filter value.
    std::optional<qrn::ScanFilter> which;
    if (enumOfMember(filter) == qrn::enumInfoOf(qrn::ScanFilter{}))
        which = filter.cast<qrn::ScanFilter>();
    if (sn.is_none()) return retType(f.core.getScanInfo(std::nullopt, which, host));
    // The table's keys are strings, so a serial number of another type is answered as a missing
    // one, by its text form.
    if (!PyUnicode_Check(sn.ptr())) return retType(ServiceCore::missingScanKey(text(sn), host));
    return retType(f.core.getScanInfo(sn.cast<std::string>(), which, host));
}

// Works in three stages: choose address and type, get a connection, then create, register and
// start the device. Wrong argument types raise, while failures in connecting or starting are
// logged and come back as a RetType with an error code.
py::object initDev(py::object self, py::object snObj, py::object addressObj, py::object devTypeObj,
                   py::object customObj) {
    if (!PyUnicode_Check(snObj.ptr()))
        throw py::type_error("initDev() argument 'sn' must be str, not " + typeNameOf(snObj));
    if (!PyUnicode_Check(addressObj.ptr()))
        throw py::type_error("initDev() argument 'address' must be str, not " +
                             typeNameOf(addressObj));
    py::int_ devTypeInt = requireIndex(devTypeObj, "initDev() argument 'dev_type'");
    bool custom = truthy(customObj);

    Facade& f = facadeOf(self);
    Host host(f);
    const py::object& logger = f.log();
    std::string sn = snObj.cast<std::string>();
    std::string address = addressObj.cast<std::string>();
    // A type past 64 bits names no device: it is refused below as any unknown type is.
    int64_t devType = int64IfFits(devTypeInt).value_or(0);
    auto unknownType = [&] {
        std::string msg = "Unknown device type for direct init: " + text(devTypeInt);
        callPy(logger.attr("error"), logStrOf(msg));
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR_INIT_OBJECT, msg));
    };

    bool direct = false;
    // Without an address the type argument plays no part and the device must come from the last
    // scan: initDev('A', '', 5) looks A up. With an address, the truth value of the VKLDevType
    // member decides, so a member that tests false leads to the scan table too.
    if (!address.empty()) {
        try {
            direct = truthy(ns("VKLDevType")(devTypeInt));
        } catch (py::error_already_set& e) {
            // A direct initialisation with a type that names no device is a failed
            // initialisation, not an error of the caller's program.
            if (!e.matches(PyExc_ValueError)) throw;
            return unknownType();
        }
    }
    if (direct) {
        callPy(logger.attr("info"), "Directly init device: %s with address: %s, dev_type: %s",
               logArg(snObj), logArg(addressObj), devTypeInt);
    } else {
        if (!f.core.scanInfo) Facade::missing("scan_info");
        qrn::RetType found = f.core.getScanInfo(sn, std::nullopt, host);
        if (found.code != qrn::RetCode::OK) return retType(std::move(found));
        // The look-up follows an OK answer for the same sn, which is why the pointer is used
        // without a null test. The table's address and type replace what the caller passed.
        const auto* entry = f.core.scanInfo->find(sn);
        address = entry->address;
        devType = entry->devType;
        devTypeInt = py::int_(devType);
        // A device whose start-up failed is initialised afresh.
        if (f.registry().contains(snObj) && !f.failedStart.count(sn)) {
            // A device that has already started is not an error: the code is OK and the message
            // becomes the result's data.
            std::string msg = "There is device with the same SN(" + sn + "), skip this init";
            callPy(logger.attr("warning"), logStrOf(msg));
            return retType(qrn::RetType(qrn::RetCode::OK, qrn::Value(msg)));
        }
    }

    try {
        py::object info = ns("getDevClassInfo")(devTypeInt);
        py::list pair(info);
        if (py::len(pair) != 2)
            throw py::value_error("the device-class registry must give (module, class name)");
        py::object module = pair[0], className = pair[1];
        // dir() builds a list of the module's names, so it runs just when debug lines are wanted.
        if (truthy(logger.attr("isEnabledFor")(static_cast<int>(LogLevel::Debug))))
            callPy(logger.attr("debug"), "Loading %s from: %s dir : %s", className, module,
                   py::module_::import("builtins").attr("dir")(module));
        const py::object& comm = f.commService();
        py::object conn;
        if (!f.webMode()) {
            py::object interface;
            // With an address the device type decides the interface; without one the communication
            // service is asked by serial number.
            if (!address.empty()) {
                auto i = qrn::service::interfaceForDevType(devType);
                if (!i) return unknownType();
                interface = py::cast(*i);
            } else {
                interface = comm.attr("getDeviceInterface")(snObj);
            }
            // Success is judged by the connection object fetched next, not by what connectDevice
            // returns.
            comm.attr("connectDevice")(snObj, address, interface);
            conn = comm.attr("getDeviceConn")(snObj).attr("RetData");
        } else {
            conn = comm.attr("initDeviceConn")(snObj);
        }
        // Nothing has been registered yet, so a device that cannot be reached leaves the registry
        // as it was.
        if (conn.is_none()) {
            std::string msg = "Fail to connect device: " + sn;
            callPy(logger.attr("error"), logStrOf(msg));
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_DISCONNECT, msg));
        }
        py::object cls = py::getattr(module, className);
        py::object device = cls(snObj, address, devTypeInt, conn);
        // The device is registered and marked as failed before its start-up runs. If _instanceInit
        // raises or returns an error code, the mark stays, so a second initDev('A') gets past the
        // same-SN check, builds a new device object and replaces this entry. Success clears the
        // mark, and a repeated call through the scan table is then skipped.
        f.registry()[snObj] = device;
        f.failedStart.insert(sn);
        py::object ret = device.attr("_instanceInit")(custom);
        if (isOk(ret)) f.failedStart.erase(sn);
        return ret;
    } catch (py::error_already_set& e) {
        if (!isFailure(e)) throw;
        std::string msg = "Dev init exception";
        logError(f, msg, e);
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR_INIT_OBJECT, msg));
    }
}

// ---- run-time directories, web callback ---------------------------------------------------

py::object setRootDirectory(py::object self, py::object base, py::object filesName,
                            py::object logName) {
    Facade& f = facadeOf(self);
    Host host(f);
    std::optional<std::string> b;
    std::string files, log;
    // pathOf may raise for a value that is no path. The constructor lets such an error out; this
    // method logs it and answers with an ERROR result.
    try {
        if (!base.is_none()) b = pathOf(base);
        files = pathOf(filesName);
        log = pathOf(logName);
    } catch (py::error_already_set& e) {
        if (!isFailure(e)) throw;
        std::string msg = "Error setting working directories: " + text(e.value());
        logError(f, msg, e);
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR, msg));
    }
    return retType(f.core.setRootDirectory(b, files, log, host));
}

void setWebCallback(py::object self, py::object callback) {
    Facade& f = facadeOf(self);
    // Outside web mode the call is ignored, without a log line.
    if (!f.webMode()) return;
    callPy(f.log().attr("info"), "%s web callback", callback.is_none() ? "Clear" : "Set");
    f.comm = ns("VKLWebCommService")(callback, f.webClientId);
    // The communication service has just been replaced as a whole, so the registered devices are
    // given connections made by the new one; otherwise they would go on using those of the former
    // callback.
    for (auto item : f.registry())
        py::setattr(item.second, "connection",
                    f.comm.attr("initDeviceConn")(item.second.attr("sn")));
}

}  // namespace

void bindService(py::module_& m, py::module_&) {
    using namespace svc;
    py::class_<Facade> cls(m, kClassName, "Service facade of the device-control library.");
    cls.def(py::init(&construct), py::arg("web_callback") = py::none(),
            py::arg("web_client_id") = py::none(), py::arg("working_root") = py::none())
        .def("__reduce__",
             [](py::object self) {
                 // Unpickling calls the class without arguments, which runs construct with its
                 // defaults, and then hands the saved dict to __setstate__, which replaces those
                 // fields.
                 return py::make_tuple(py::type::handle_of(self), py::tuple(),
                                       self.attr("__getstate__")());
             })
        .def("__del__", [](py::object self) { finalise(facadeOf(self)); })
        .def("__getstate__", &getState)
        .def("__dealloc__", [](py::object self) { facadeOf(self).core.running = false; })
        .def("__getattr__", &getAttr, py::arg("func_name"))
        .def(
            "_createDirectory",
            [](py::object self, py::object dir) {
                return createDirectory(facadeOf(self), pathOf(dir));
            },
            py::arg("directory"))
        .def("queryQRNCoreVer",
             [](py::object self) {
                 return qrn::RetType::ok(qrn::Value(facadeOf(self).core.version));
             })
        .def("_setWebCallback", &setWebCallback, py::arg("web_callback"))
        .def("setRootDirectory", &setRootDirectory, py::arg("base_dir") = py::none(),
             py::arg("files_dir_name") = "files", py::arg("log_dir_name") = "qrn_core_log")
        .def("getRootDirectory",
             [](py::object self) {
                 const Facade& f = facadeOf(self);
                 if (!f.core.dirs) Facade::missing("working_root");
                 return f.core.getRootDirectory();
             })
        .def("scanDevices", &scanDevices, py::arg("interface") = qrn::DevInterface::LAN,
             py::arg("callback") = py::none(), py::arg("keepDevs") = py::list())
        .def("getScanInfo", &getScanInfo, py::arg("sn") = py::none(),
             py::arg("filter") = qrn::ScanFilter::ALL)
        .def("initDev", &initDev, py::arg("sn"), py::arg("address") = "", py::arg("dev_type") = -1,
             py::arg("is_custom_calibration") = false)
        .def(
            "DeInitDev",
            [](py::object self, py::object sn) { return deInitDev(facadeOf(self), sn); },
            py::arg("sn"))
        .def(
            "getDeviceConnection",
            [](py::object self, py::object sn) -> py::object {
                Facade& f = facadeOf(self);
                PyObject* found = findDevice(f, sn);
                if (found)
                    return retType(qrn::RetType::ok(fromPy(
                        py::reinterpret_borrow<py::object>(found).attr("connection"), true)));
                std::string msg = "Can not find sn: " + text(sn);
                callPy(f.log().attr("error"), logStrOf(msg));
                return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
            },
            py::arg("sn"))
        .def(
            "_parseScanedResult",
            [](py::object self, py::object devList) {
                if (!PyList_Check(devList.ptr()))
                    throw py::type_error("dev_list must be a list, not " + typeNameOf(devList));
                Facade& f = facadeOf(self);
                Host host(f);
                auto records = recordsOf(devList);
                // The table goes to the caller as a Python value and is not stored by this method.
                // The list passed in is rewritten with the records as parsing left them.
                auto table = f.core.parseScanedResult(records, host);
                refill(devList, records);
                return toPy(table.toValue());
            },
            py::arg("dev_list"))
        .def(
            "_testDoc",
            [](py::object, py::object sn, py::object args) {
                // The type must match exactly: a str subclass is refused here, while initDev
                // accepts one through PyUnicode_Check.
                if (Py_TYPE(sn.ptr()) != &PyUnicode_Type)
                    throw py::type_error("_testDoc() argument 'sn' must be str, not " +
                                         typeNameOf(sn));
                if (!PyTuple_CheckExact(args.ptr()))
                    throw py::type_error("_testDoc() argument 'args' must be tuple, not " +
                                         typeNameOf(args));
                return qrn::DevInterface::LAN;
            },
            py::arg("sn"), py::arg("args"))
        .def_property(
            "running", [](py::object self) { return facadeOf(self).core.running; },
            [](py::object self, bool v) { facadeOf(self).core.running = v; })
        .def_property(
            "version", [](py::object self) { return facadeOf(self).core.version; },
            [](py::object self, std::string v) { facadeOf(self).core.version = std::move(v); })
        .def_property(
            "web_client_id",
            [](py::object self) -> py::object {
                const Facade& f = facadeOf(self);
                // A service whose construction stopped at the directories has no id yet. That
                // differs from an id of None, which is returned like any other value.
                if (!f.hasWebClientId)
                    throw py::attribute_error(
                        "'QRNCoreService' object has no attribute "
                        "'web_client_id'");
                return f.webClientId;
            },
            [](py::object self, py::object v) {
                Facade& f = facadeOf(self);
                f.webClientId = std::move(v);
                f.hasWebClientId = true;
            })
        .def_property_readonly("_QRNCoreService__working_root",
                               [](py::object self) {
                                   const Facade& f = facadeOf(self);
                                   // missing has to leave by an exception, since the next line
                                   // reads through the optional.
                                   if (!f.core.dirs) Facade::missing("working_root");
                                   return f.core.dirs->root;
                               })
        .def_property_readonly("_QRNCoreService__files_dir",
                               [](py::object self) {
                                   const Facade& f = facadeOf(self);
                                   if (!f.core.dirs) Facade::missing("files_dir");
                                   return f.core.dirs->files;
                               })
        .def_property_readonly("_QRNCoreService__log_dir",
                               [](py::object self) {
                                   const Facade& f = facadeOf(self);
                                   if (!f.core.dirs) Facade::missing("log_dir");
                                   return f.core.dirs->log;
                               })
        .def_property_readonly("_QRNCoreService__logger",
                               [](py::object self) { return facadeOf(self).log(); })
        .def_property_readonly("_QRNCoreService__comm",
                               [](py::object self) { return facadeOf(self).commService(); })
        .def_property_readonly("_QRNCoreService__scan_info",
                               [](py::object self) {
                                   const Facade& f = facadeOf(self);
                                   if (!f.core.scanInfo) Facade::missing("scan_info");
                                   // The caller gets a converted copy, so nothing done to it in
                                   // Python reaches the core's table.
                                   return readOnlyCopy(f.core.scanInfo->toValue());
                               })
        .def_property_readonly("_QRNCoreService__deviceList",
                               [](py::object self) { return facadeOf(self).registry(); });
    // What help(), inspect and editors show of the service's own methods: the parameter
    // names are the ones bound above (checked when the module applies these), with the kinds
    // of values they take and a line on what each method does.
    py::dict signatures;
    auto sign = [&](const char* name, const char* params, const char* doc) {
        signatures[name] = py::make_tuple(params, doc);
    };
    sign("__init__",
         "(self, web_callback: Callable[..., Any] | None = None, web_client_id: str | None = None, "
         "working_root: str | os.PathLike[str] | None = None) -> None",
         "Create the service: working root (default: the current directory) with its files and "
         "log directories, logging, and the communication service (web mode with a "
         "web_callback).");
    sign("queryQRNCoreVer", "(self) -> RetType", "The library version as the result's data.");
    sign("setRootDirectory",
         "(self, base_dir: str | os.PathLike[str] | None = None, files_dir_name: str | "
         "os.PathLike[str] = 'files', log_dir_name: str | os.PathLike[str] = 'qrn_core_log') "
         "-> RetType",
         "Move the working root (None: the current directory) and name its files and log "
         "directories.");
    sign("getRootDirectory", "(self) -> RetType",
         "The working root, files and log directories as the result's data.");
    sign("scanDevices",
         "(self, interface: DevInterface | int = DevInterface.LAN, callback: Callable[[ScanMode, "
         "DevInterface], RetType] | None = None, keepDevs: list[str] = []) -> RetType",
         "Scan the given interfaces (LAN, COMPORT, USB, combinable) for devices; the data is the "
         "list of scan records \"sn,address,dev_type[,DFU]\". Registered devices are "
         "de-initialised first (in web mode all but keepDevs).");
    sign("getScanInfo",
         "(self, sn: str | None = None, filter: ScanFilter = ScanFilter.ALL) -> RetType",
         "The last scan's entries: of one serial number, or all of them (filtered).");
    sign("initDev",
         "(self, sn: str, address: str = '', dev_type: int = -1, is_custom_calibration: bool = "
         "False) -> RetType",
         "Connect and start up the device `sn`: from the last scan, or directly with its "
         "address and VKLDevType value. Its operations are then called on the service with "
         "the serial number first.");
    sign("DeInitDev", "(self, sn: str) -> RetType", "Release the device `sn`.");
    sign("getDeviceConnection", "(self, sn: str) -> RetType",
         "The connection object of the device `sn` as the result's data.");
    cls.attr("_method_signatures") = signatures;
    // Under its own name: pybind11 takes a function named __setstate__ for a constructor,
    // which an existing object ignores.
    cls.attr("__setstate__") = py::cpp_function(&setState, py::name("_restore_state"),
                                                py::is_method(cls), py::arg("state"));
    cls.attr("__module__") = "qrncore.QRNCoreService";
    // `__getattr__` stays for explicit calls; look-ups take the shorter way.
    prepareForwarding();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Defining __getattr__ above made Python fill this slot itself, so the assignment has to come
    // after the definitions; defining __getattr__ again later would overwrite it. PyType_Modified
    // then drops what Python has cached for the type.
    type->tp_getattro = &serviceGetattro;
    PyType_Modified(type);
}

}  // namespace qrnpy

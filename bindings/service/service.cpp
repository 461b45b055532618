// QRNCoreService, the service facade, and VKLLogging, the default logging set-up. The core
// (src/service) keeps the directories and the scan table; this unit adds what needs Python
// objects: the logger, the communication service, the device registry, forwarding by
// serial number, finalisation and serialisation.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <set>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "core/utils.h"
#include "devices/base.h"
#include "service/paths.h"
#include "service/service_core.h"

QRN_ENUM_CASTER(qrn::ScanFilter)

namespace qrnpy {

namespace {

using qrn::LogLevel;
using qrn::service::Directories;
using qrn::service::ServiceCore;

const char* const kClassName = "QRNCoreService";

// The facade's collaborators are the names its module binds at load (VKLCommService,
// getDevClassInfo, _Utils, ...), looked up at use.
py::object ns(const char* name) {
    static auto* module = new py::object(py::module_::import("qrncore.QRNCoreService"));
    return module->attr(name);
}

std::string typeNameOf(py::handle v) {
    return py::type::handle_of(v).attr("__name__").cast<std::string>();
}

std::string text(py::handle v) {
    return py::str(v).cast<std::string>();
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A path argument as text (str or os.PathLike giving str).
std::string pathText(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
    PyObject* p = PyOS_FSPath(v.ptr());
    if (!p) throw py::error_already_set();
    auto path = py::reinterpret_steal<py::object>(p);
    if (!PyUnicode_Check(path.ptr()))
        throw py::type_error(
            "argument should be a str or an os.PathLike object where __fspath__ returns a str, "
            "not '" +
            typeNameOf(path) + "'");
    return path.cast<std::string>();
}

py::object retType(qrn::RetType r) {
    return py::cast(std::move(r));
}

bool isOk(py::handle ret) {
    if (!py::isinstance<qrn::RetType>(ret)) return true;  // not a result: nothing failed
    return ret.cast<const qrn::RetType&>().code == qrn::RetCode::OK;
}

struct Facade {
    ServiceCore core;
    py::object logger;  // null while absent (construction stopped early)
    py::object comm;
    py::object webClientId;
    bool hasWebClientId = false;
    py::object devices;  // dict serial number -> device object
    // Serial numbers whose start-up failed (the device stays registered).
    std::set<std::string> failedStart;
    bool finalised = false;

    Facade() = default;
    Facade(const Facade&) = delete;
    Facade& operator=(const Facade&) = delete;
    ~Facade();

    [[noreturn]] static void missing(const char* field) {
        throw py::attribute_error(std::string("'") + kClassName + "' object has no attribute '_" +
                                  kClassName + "__" + field + "'");
    }
    const py::object& log() const {
        if (!logger) missing("logger");
        return logger;
    }
    const py::object& commService() const {
        if (!comm) missing("comm");
        return comm;
    }
    py::dict registry() const {
        if (!devices) missing("deviceList");
        return py::reinterpret_borrow<py::dict>(devices);
    }
    bool webMode() const { return hasWebClientId && truthy(webClientId); }
};

Facade& facadeOf(py::handle self) {
    return self.cast<Facade&>();
}

// Logs through the service logger with an error object as exc_info (its trace).
void logError(const Facade& f, const std::string& msg, py::handle exc) {
    f.log().attr("error")(msg, py::arg("exc_info") = exc);
}

class Host : public qrn::service::ServiceHost {
  public:
    explicit Host(Facade& f) : f_(f) {}

    bool createDirectory(const std::string& dir) override;
    void initRoot(const Directories& d) override {
        try {
            ns("_Utils").attr("_initRoot")(d.root, d.files, d.log);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            error_ = e.value();
            throw qrn::Error(qrn::Error::Kind::ValueError, text(e.value()));
        }
    }
    void print(const std::string& line) override { py::print(line, py::arg("flush") = true); }
    bool logEnabled(LogLevel level) override {
        return f_.logger && truthy(f_.logger.attr("isEnabledFor")(static_cast<int>(level)));
    }
    void log(LogLevel level, std::string_view fmt, const std::vector<qrn::Value>& args,
             const std::string& trace) override {
        if (!f_.logger) return;
        py::list call;
        call.append(static_cast<int>(level));
        call.append(py::str(std::string(fmt)));
        for (const auto& a : args) call.append(toPy(a));
        py::dict kw;
        if (!trace.empty())
            kw["exc_info"] =
                error_ ? error_
                       : py::object(py::reinterpret_borrow<py::object>(PyExc_RuntimeError))(trace);
        f_.logger.attr("log")(*py::tuple(call), **kw);
    }

  private:
    Facade& f_;
    py::object error_;  // the host error behind the core's current failure
};

// _createDirectory: the directory with its parents; reports a failure and answers false.
bool createDirectory(const Facade& f, const std::string& dir) {
    auto err = qrn::service::makeDirectories(dir);
    if (!err) return true;
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        err->err, py::module_::import("os").attr("strerror")(err->err), err->path);
    if (f.logger)
        f.logger.attr("error")("Error creating directory '%s': %s", dir, exc,
                               py::arg("exc_info") = exc);
    py::print("Wrong permission to create " + qrn::service::absolutePath(dir) +
                  "! please check your permission -> init failed",
              py::arg("flush") = true);
    return false;
}

bool Host::createDirectory(const std::string& dir) {
    return qrnpy::createDirectory(f_, dir);
}

// DeInitDev: in web mode "disconnect" first; then the entry goes.
py::object deInitDev(Facade& f, py::handle sn) {
    py::dict reg = f.registry();
    PyObject* found = PyDict_GetItemWithError(reg.ptr(), sn.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (!found) {
        std::string msg = "[DeInit] Can not find sn: " + text(sn);
        f.log().attr("error")(msg);
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
    }
    auto device = py::reinterpret_borrow<py::object>(found);
    if (truthy(device.attr("is_web_mode"))) {
        py::object conn = device.attr("connection");
        if (truthy(conn.attr("web_callback"))) conn.attr("sendCmd")("disconnect");
    }
    if (PyDict_DelItem(reg.ptr(), sn.ptr()) != 0) throw py::error_already_set();
    if (PyUnicode_Check(sn.ptr())) f.failedStart.erase(sn.cast<std::string>());
    f.log().attr("debug")("DeInit for %s", sn);
    return retType(qrn::RetType());
}

// Finalisation: every registered device is de-initialised; the first error ends it, logged.
void finalise(Facade& f) {
    f.finalised = true;
    if (!f.logger || !f.devices) return;  // construction stopped early
    try {
        f.logger.attr("debug")("DeInit QRNCore Service");
        py::list snapshot(f.registry().attr("keys")());
        for (auto sn : snapshot) deInitDev(f, sn);
    } catch (py::error_already_set& e) {
        try {
            f.logger.attr("error")("Error in DeInitDev: %s", e.value(),
                                   py::arg("exc_info") = e.value());
        } catch (py::error_already_set&) {
        }
    }
}

Facade::~Facade() {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
        // The interpreter is going away: nothing may run or be released any more.
        for (py::object* o : {&logger, &comm, &webClientId, &devices}) (void)o->release();
        return;
    }
    if (finalised) return;
    py::error_scope keep;  // an error on its way up stays as it was
    try {
        finalise(*this);
    } catch (...) {
    }
}

// ---- forwarding -------------------------------------------------------------------------

// `attr` is the name object the attribute access came with (interned), so the device's
// class finds it through Python's look-up cache.
py::object forwardCall(py::handle self, const py::str& attr, py::args args, py::kwargs kwargs) {
    Facade& f = facadeOf(self);
    const std::string name = attr.cast<std::string>();
    const py::object& logger = f.log();
    if (pyLoggerEnabled(logger, 10))
        logger.attr("debug")("Calling func: '" + name + "()' with " + text(py::repr(args)) +
                             " and " + text(py::repr(kwargs)));
    try {
        py::object sn = py::none();
        py::tuple pass;
        if (py::len(args) >= 1) {
            sn = args[0];
            pass = args[py::slice(1, static_cast<Py_ssize_t>(py::len(args)), 1)];
        }
        py::dict kw(kwargs);  // a private copy
        if (kw.contains("sn")) sn = kw.attr("pop")("sn");
        if (!truthy(sn)) {
            std::string msg =
                "Invalid parameter: parameters is empty, please input device sn or check this "
                "function exists or not";
            logger.attr("error")(msg);
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
        }
        PyObject* found = PyDict_GetItemWithError(f.registry().ptr(), sn.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (!found) {
            std::string msg = "Can not find sn: " + text(sn);
            logger.attr("error")(msg);
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
        }
        if (auto done = callOperation(found, attr, pass, kw)) return *done;
        PyObject* op = PyObject_GetAttr(found, attr.ptr());
        if (!op) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            std::string msg = "Device not support func: '" + name + "'";
            logger.attr("error")(msg);
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_METHOD_NOT_FOUND, msg));
        }
        auto operation = py::reinterpret_steal<py::object>(op);
        return operation(*pass, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = "Exception from calling: " + name;
        logError(f, msg, e.value());
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR, msg));
    }
}

// Reached only for names the service lacks; every one of them is forwarded, so a driver's
// internal operations are as reachable as its public ones.
py::object getAttr(py::object self, py::str name) {
    std::string text = name.cast<std::string>();
    return py::cpp_function(
        [self, name](py::args args, py::kwargs kwargs) {
            return forwardCall(self, name, std::move(args), std::move(kwargs));
        },
        py::name(text.c_str()));
}

// Attribute access of the service: a name the class lacks goes straight to its forwarder,
// without the AttributeError that Python's own look-up makes and drops on every call.
PyObject* serviceGetattro(PyObject* self, PyObject* name) {
    try {
        auto forward = [&] {
            return getAttr(py::reinterpret_borrow<py::object>(self),
                           py::reinterpret_borrow<py::str>(name))
                .release()
                .ptr();
        };
        if (PyUnicode_Check(name) && lacksAttribute(self, name)) return forward();
        PyObject* found = PyObject_GenericGetAttr(self, name);
        if (found || !PyUnicode_Check(name) || !PyErr_ExceptionMatches(PyExc_AttributeError))
            return found;
        PyErr_Clear();
        return forward();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// ---- construction -----------------------------------------------------------------------

std::unique_ptr<Facade> construct(py::object webCallback, py::object webClientId,
                                  py::object workingRoot) {
    auto f = std::make_unique<Facade>();
    Host host(*f);
    f->core.running = false;
    py::object version = ns("__version__");
    f->core.version = text(version);
    std::optional<std::string> root;
    if (!workingRoot.is_none()) root = pathText(workingRoot);
    if (!f->core.prepareDirectories(root, host)) return f;

    ns("VKLLogging")().attr("applyLogger")(py::none());
    py::object logging = py::module_::import("logging");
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
    f->logger.attr("info")("Init successfully");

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
    std::vector<std::string> out;
    for (auto r : list) {
        if (!PyUnicode_Check(r.ptr()))
            throw py::type_error("a scan record must be str, not " + typeNameOf(r));
        out.push_back(r.cast<std::string>());
    }
    return out;
}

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
        if (web && PySequence_Contains(keepDevs.ptr(), sn.ptr()) == 1) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        deInitDev(f, sn);
    }
    py::object mode = py::cast(qrn::ScanMode::SCAN_NORMAL);
    if (PyLong_Check(interface.ptr()))
        interface = enumClass(qrn::enumInfoOf(qrn::DevInterface{}))(interface);
    py::object ret =
        web ? callback(mode, interface) : f.commService().attr("scanDevices")(mode, interface);
    py::object list = ret.attr("RetData");
    if (!PyList_Check(list.ptr()))
        throw py::type_error("scan result data must be a list of records, not " + typeNameOf(list));
    auto records = recordsOf(list);
    bool ok = py::object(ret.attr("RetCode")).is(py::cast(qrn::RetCode::OK));
    if (!f.core.scanInfo) Facade::missing("scan_info");
    if (!f.core.takeScan(ok, records, host)) return ret;
    refill(list, records);
    return ret;
}

py::object getScanInfo(py::object self, py::object sn, py::object filter) {
    Facade& f = facadeOf(self);
    Host host(f);
    if (!f.core.scanInfo) Facade::missing("scan_info");
    std::optional<qrn::ScanFilter> which;
    if (enumOfMember(filter) == qrn::enumInfoOf(qrn::ScanFilter{}))
        which = filter.cast<qrn::ScanFilter>();
    if (sn.is_none()) return retType(f.core.getScanInfo(std::nullopt, which, host));
    if (!PyUnicode_Check(sn.ptr())) return retType(ServiceCore::missingScanKey(text(sn), host));
    return retType(f.core.getScanInfo(sn.cast<std::string>(), which, host));
}

py::object initDev(py::object self, py::object snObj, py::object addressObj, py::object devTypeObj,
                   py::object customObj) {
    if (!PyUnicode_Check(snObj.ptr()))
        throw py::type_error("initDev() argument 'sn' must be str, not " + typeNameOf(snObj));
    if (!PyUnicode_Check(addressObj.ptr()))
        throw py::type_error("initDev() argument 'address' must be str, not " +
                             typeNameOf(addressObj));
    PyObject* idx = PyNumber_Index(devTypeObj.ptr());
    if (!idx) {
        PyErr_Clear();
        throw py::type_error("initDev() argument 'dev_type' must be int, not " +
                             typeNameOf(devTypeObj));
    }
    auto devTypeInt = py::reinterpret_steal<py::int_>(idx);
    bool custom = truthy(customObj);

    Facade& f = facadeOf(self);
    Host host(f);
    const py::object& logger = f.log();
    std::string sn = snObj.cast<std::string>();
    std::string address = addressObj.cast<std::string>();
    int64_t devType = devTypeInt.cast<int64_t>();
    auto unknownType = [&] {
        std::string msg = "Unknown device type for direct init: " + std::to_string(devType);
        logger.attr("error")(msg);
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR_INIT_OBJECT, msg));
    };

    bool direct = false;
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
        logger.attr("info")("Directly init device: %s with address: %s, dev_type: %s", snObj,
                            addressObj, devTypeInt);
    } else {
        if (!f.core.scanInfo) Facade::missing("scan_info");
        qrn::RetType found = f.core.getScanInfo(sn, std::nullopt, host);
        if (found.code != qrn::RetCode::OK) return retType(std::move(found));
        const auto* entry = f.core.scanInfo->find(sn);
        address = entry->address;
        devType = entry->devType;
        devTypeInt = py::int_(devType);
        // A device whose start-up failed is initialised afresh.
        if (f.registry().contains(snObj) && !f.failedStart.count(sn)) {
            std::string msg = "There is device with the same SN(" + sn + "), skip this init";
            logger.attr("warning")(msg);
            return retType(qrn::RetType(qrn::RetCode::OK, qrn::Value(msg)));
        }
    }

    try {
        py::object info = ns("getDevClassInfo")(devTypeInt);
        py::list pair(info);
        if (py::len(pair) != 2)
            throw py::value_error("the device-class registry must give (module, class name)");
        py::object module = pair[0], className = pair[1];
        if (truthy(logger.attr("isEnabledFor")(static_cast<int>(LogLevel::Debug))))
            logger.attr("debug")("Loading %s from: %s dir : %s", className, module,
                                 py::module_::import("builtins").attr("dir")(module));
        const py::object& comm = f.commService();
        py::object conn;
        if (!f.webMode()) {
            py::object interface;
            if (!address.empty()) {
                auto i = qrn::service::interfaceForDevType(devType);
                if (!i) return unknownType();
                interface = py::cast(*i);
            } else {
                interface = comm.attr("getDeviceInterface")(snObj);
            }
            comm.attr("connectDevice")(snObj, address, interface);
            conn = comm.attr("getDeviceConn")(snObj).attr("RetData");
        } else {
            conn = comm.attr("initDeviceConn")(snObj);
        }
        if (conn.is_none()) {
            std::string msg = "Fail to connect device: " + sn;
            logger.attr("error")(msg);
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_DISCONNECT, msg));
        }
        py::object cls = py::getattr(module, className);
        py::object device = cls(snObj, address, devTypeInt, conn);
        f.registry()[snObj] = device;
        f.failedStart.insert(sn);
        py::object ret = device.attr("_instanceInit")(custom);
        if (isOk(ret)) f.failedStart.erase(sn);
        return ret;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = "Dev init exception";
        logError(f, msg, e.value());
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
    try {
        if (!base.is_none()) b = pathText(base);
        files = pathText(filesName);
        log = pathText(logName);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = "Error setting working directories: " + text(e.value());
        logError(f, msg, e.value());
        return retType(qrn::RetType::fail(qrn::RetCode::ERROR, msg));
    }
    return retType(f.core.setRootDirectory(b, files, log, host));
}

void setWebCallback(py::object self, py::object callback) {
    Facade& f = facadeOf(self);
    if (!f.webMode()) return;
    f.log().attr("info")("%s web callback", callback.is_none() ? "Clear" : "Set");
    f.comm = ns("VKLWebCommService")(callback, f.webClientId);
    for (auto item : f.registry())
        py::setattr(item.second, "connection",
                    f.comm.attr("initDeviceConn")(item.second.attr("sn")));
}

// ---- serialisation ----------------------------------------------------------------------

const char* const kStateKeys[] = {
    "running",
    "version",
    "_QRNCoreService__working_root",
    "_QRNCoreService__files_dir",
    "_QRNCoreService__log_dir",
    "_QRNCoreService__logger",
    "web_client_id",
    "_QRNCoreService__scan_info",
    "_QRNCoreService__deviceList",
    "_QRNCoreService__failed_start",
};

// The field table without the communication service. Nothing of the live service
// changes: connections serialise without their callbacks by themselves.
py::dict getState(py::object self) {
    Facade& f = facadeOf(self);
    py::dict s;
    s["running"] = f.core.running;
    s["version"] = f.core.version;
    if (f.core.dirs) {
        s[kStateKeys[2]] = f.core.dirs->root;
        s[kStateKeys[3]] = f.core.dirs->files;
        s[kStateKeys[4]] = f.core.dirs->log;
    }
    if (f.logger) s[kStateKeys[5]] = f.logger;
    if (f.hasWebClientId) s["web_client_id"] = f.webClientId;
    if (f.core.scanInfo) s[kStateKeys[7]] = toPy(f.core.scanInfo->toValue());
    if (f.devices) {
        s[kStateKeys[8]] = f.devices;
        py::list failed;
        for (const auto& sn : f.failedStart) failed.append(sn);
        s[kStateKeys[9]] = failed;
    }
    return s;
}

std::string requireStateText(py::handle v, const char* key) {
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("service state '") + key + "' must be str, not " +
                             typeNameOf(v));
    return v.cast<std::string>();
}

// Takes a saved state in place of the fields. Only the service's own fields of their own
// kinds are accepted: the state may come from storage.
void setState(py::object self, py::object state) {
    if (!PyDict_Check(state.ptr()))
        throw py::type_error("service state must be a dict, not " + typeNameOf(state));
    py::dict s = py::reinterpret_borrow<py::dict>(state);
    for (auto item : s) {
        bool known = false;
        for (const char* k : kStateKeys) known = known || py::str(k).equal(item.first);
        if (!known)
            throw py::value_error("unknown service state field: " + text(py::repr(item.first)));
    }
    auto get = [&](const char* k) -> py::object {
        return s.contains(k) ? py::object(s[k]) : py::object();
    };
    ServiceCore core;
    if (py::object v = get("running")) {
        if (!PyBool_Check(v.ptr())) throw py::type_error("service state 'running' must be bool");
        core.running = v.ptr() == Py_True;
    }
    if (py::object v = get("version")) core.version = requireStateText(v, "version");
    py::object root = get(kStateKeys[2]), files = get(kStateKeys[3]), log = get(kStateKeys[4]);
    if (root || files || log) {
        if (!(root && files && log))
            throw py::value_error("service state needs all three directories or none");
        core.dirs = Directories{requireStateText(root, kStateKeys[2]),
                                requireStateText(files, kStateKeys[3]),
                                requireStateText(log, kStateKeys[4])};
    }
    py::object logger = get(kStateKeys[5]);
    if (logger) {
        py::object logging = py::module_::import("logging");
        if (!py::isinstance(logger, logging.attr("Logger")) &&
            !py::isinstance(logger, logging.attr("LoggerAdapter")))
            throw py::type_error("service state logger must be a logger, not " +
                                 typeNameOf(logger));
    }
    py::object clientId = get("web_client_id");
    if (clientId && !clientId.is_none() && !PyUnicode_Check(clientId.ptr()))
        throw py::type_error("service state 'web_client_id' must be str or None");
    if (py::object v = get(kStateKeys[7])) {
        if (!PyDict_Check(v.ptr())) throw py::type_error("service state scan table must be a dict");
        qrn::service::ScanTable table;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            PyObject* e = item.second.ptr();
            bool shaped =
                PyTuple_Check(e) && PyTuple_GET_SIZE(e) == 3 &&
                PyUnicode_Check(PyTuple_GET_ITEM(e, 0)) && PyLong_Check(PyTuple_GET_ITEM(e, 1)) &&
                !PyBool_Check(PyTuple_GET_ITEM(e, 1)) && PyBool_Check(PyTuple_GET_ITEM(e, 2));
            if (!PyUnicode_Check(item.first.ptr()) || !shaped)
                throw py::type_error("service state scan entry must be str -> (str, int, bool)");
            auto t = py::reinterpret_borrow<py::tuple>(item.second);
            table.set(item.first.cast<std::string>(),
                      {t[0].cast<std::string>(), t[1].cast<int64_t>(), t[2].ptr() == Py_True});
        }
        core.scanInfo = std::move(table);
    }
    py::object devices = get(kStateKeys[8]);
    if (devices) {
        if (!PyDict_Check(devices.ptr()))
            throw py::type_error("service state device list must be a dict");
        py::object deviceBase = py::module_::import("qrncore.vkldev.device").attr("Device");
        for (auto item : py::reinterpret_borrow<py::dict>(devices))
            if (!PyUnicode_Check(item.first.ptr()) || !py::isinstance(item.second, deviceBase))
                throw py::type_error("service state device list must map str to devices");
    }

    std::set<std::string> failedStart;
    if (py::object v = get(kStateKeys[9])) {
        if (!PyList_Check(v.ptr()))
            throw py::type_error("service state failed start-ups must be a list");
        for (auto sn : v) failedStart.insert(requireStateText(sn, kStateKeys[9]));
    }

    Facade& f = facadeOf(self);
    f.core = std::move(core);
    f.logger = logger;
    f.comm = py::object();
    f.hasWebClientId = static_cast<bool>(clientId);
    f.webClientId = clientId;
    f.devices = devices;
    f.failedStart = std::move(failedStart);
    // The restored service works in its saved directories, so they become the
    // process-wide ones again.
    if (f.core.dirs) {
        Host host(f);
        host.initRoot(*f.core.dirs);
    }
}

// ---- logging set-up ----------------------------------------------------------------------

struct LoggingSetup {};

// Loggers of the library's components; device loggers live under "Device".
const char* const kLibraryLoggers[] = {"QRNCoreService", "Comm",    "Device",   "DFU",
                                       "BeamTbl",        "CaliTbl", "AAKitTbl", "UDDeltaTbl",
                                       "TblDB"};

bool applyLogger(py::object config) {
    static bool applied = false;
    if (applied) return false;
    py::object logging = py::module_::import("logging");
    if (config.is_none()) {
        std::string dir = qrn::utils::logDir().string();
        (void)qrn::service::makeDirectories(dir);
        std::string file = qrn::service::joinPath(dir, "qrncore.log");
        // Only the web format names "user"; defaults cost a merge on every line.
        auto handler = [&](const char* fmt, bool userField) {
            py::object h = logging.attr("FileHandler")(file, py::arg("encoding") = "utf-8",
                                                       py::arg("delay") = true);
            py::dict defaults;
            if (userField) defaults["user"] = "";
            h.attr("setFormatter")(logging.attr("Formatter")(
                fmt, py::arg("defaults") = userField ? py::object(defaults) : py::none()));
            h.attr("setLevel")(logging.attr("INFO"));
            return h;
        };
        py::object plain = handler("%(asctime)s %(levelname)-8s [%(name)s] %(message)s", false);
        py::object web =
            handler("%(asctime)s %(levelname)-8s [%(name)s] user=%(user)s %(message)s", true);
        auto attach = [&](const char* name, const py::object& h) {
            py::object lg = logging.attr("getLogger")(name);
            lg.attr("addHandler")(h);
            // An application's own choice of level stays.
            if (lg.attr("level").cast<int>() == 0) lg.attr("setLevel")(logging.attr("INFO"));
        };
        for (const char* name : kLibraryLoggers) attach(name, plain);
        attach("QRNCoreServiceJson", web);
    } else if (PyDict_Check(config.ptr())) {
        py::module_::import("logging.config").attr("dictConfig")(config);
    } else {
        py::module_::import("logging.config")
            .attr("fileConfig")(config, py::arg("disable_existing_loggers") = false);
    }
    applied = true;
    return true;
}

}  // namespace

void bindService(py::module_& m, py::module_&) {
    py::class_<LoggingSetup>(m, "VKLLogging",
                             "The library's logging set-up, applied once per process.")
        .def(py::init<>())
        .def(
            "applyLogger", [](LoggingSetup&, py::object config) { return applyLogger(config); },
            py::arg("config") = py::none(),
            "Applies the logging configuration once per process: None gives the default (a "
            "log file 'qrncore.log' in the log directory), a dict goes to dictConfig, a file "
            "path to fileConfig. Returns whether it applied anything.")
        .attr("__module__") = "qrncore.VKLLogging";

    py::class_<Facade> cls(m, kClassName, "Service facade of the device-control library.");
    cls.def(py::init(&construct), py::arg("web_callback") = py::none(),
            py::arg("web_client_id") = py::none(), py::arg("working_root") = py::none())
        .def("__reduce__",
             [](py::object self) {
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
                return createDirectory(facadeOf(self), pathText(dir));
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
                PyObject* found = PyDict_GetItemWithError(f.registry().ptr(), sn.ptr());
                if (!found && PyErr_Occurred()) throw py::error_already_set();
                if (found)
                    return retType(qrn::RetType::ok(fromPy(
                        py::reinterpret_borrow<py::object>(found).attr("connection"), true)));
                std::string msg = "Can not find sn: " + text(sn);
                f.log().attr("error")(msg);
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
                auto table = f.core.parseScanedResult(records, host);
                refill(devList, records);
                return toPy(table.toValue());
            },
            py::arg("dev_list"))
        .def(
            "_testDoc",
            [](py::object, py::object sn, py::object args) {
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
                                   return toPy(f.core.scanInfo->toValue());
                               })
        .def_property_readonly("_QRNCoreService__deviceList",
                               [](py::object self) { return facadeOf(self).registry(); });
    // Under its own name: pybind11 takes a function named __setstate__ for a constructor,
    // which an existing object ignores.
    cls.attr("__setstate__") = py::cpp_function(&setState, py::name("_restore_state"),
                                                py::is_method(cls), py::arg("state"));
    cls.attr("__module__") = "qrncore.QRNCoreService";
    // `__getattr__` stays for explicit calls; look-ups take the shorter way.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_getattro = &serviceGetattro;
    PyType_Modified(type);
}

}  // namespace qrnpy

// Serialisation of the service: its field table without the communication service, and
// a saved table taken back after checking every field.
#include <pybind11/stl.h>

#include "ints.h"
#include "service/facade.h"
#include "service/scan_table.h"

namespace qrnpy::svc {

namespace {

// Turns the service's fields into a dict and back. getState leaves out optional fields that are
// unset, so a missing key means an unset field rather than None, and setState reads it the same
// way. setState works in two halves: it first checks the dict and builds the new values in locals,
// raising at the first mismatch, then moves them into the facade and applies the saved directories
// again. Both functions take several of these names by their position, so a new name belongs at
// the end of the array.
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

std::string requireStateText(py::handle v, const char* key) {
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("service state '") + key + "' must be str, not " +
                             typeNameOf(v));
    return v.cast<std::string>();
}

}  // namespace

// The field table without the communication service. Nothing of the live service
// changes: connections serialise without their callbacks by themselves.
py::dict getState(py::object self) {
    Facade& f = facadeOf(self);
    py::dict s;
    s["running"] = f.core.running;
    s["version"] = f.core.version;
    // The three directories travel together: dirs is one optional value, and setState refuses a
    // dict that has just some of them.
    if (f.core.dirs) {
        s[kStateKeys[2]] = f.core.dirs->root;
        s[kStateKeys[3]] = f.core.dirs->files;
        s[kStateKeys[4]] = f.core.dirs->log;
    }
    if (f.logger) s[kStateKeys[5]] = f.logger;
    // An id that was set to None is written as None; the key is left out when the field was not
    // set.
    if (f.hasWebClientId) s["web_client_id"] = f.webClientId;
    if (f.core.scanInfo) s[kStateKeys[7]] = toPy(f.core.scanInfo->toValue());
    if (f.devices) {
        s[kStateKeys[8]] = f.devices;
        // failedStart goes with the devices, since it names entries of that registry whose
        // start-up did not succeed.
        py::list failed;
        for (const auto& sn : f.failedStart) failed.append(sn);
        s[kStateKeys[9]] = failed;
    }
    return s;
}

// Takes a saved state in place of the fields. Only the service's own fields of their own
// kinds are accepted: the state may come from storage.
void setState(py::object self, py::object state) {
    if (!PyDict_Check(state.ptr()))
        throw py::type_error("service state must be a dict, not " + typeNameOf(state));
    py::dict s = py::reinterpret_borrow<py::dict>(state);
    for (auto item : s) {
        bool known = false;
        // Names are compared by Python equality, so a key that is not text matches none of them
        // and is refused below.
        for (const char* k : kStateKeys) known = known || py::str(k).equal(item.first);
        if (!known)
            throw py::value_error("unknown service state field: " + text(py::repr(item.first)));
    }
    // An absent key gives a null object, which tests false; a stored None is a real object and
    // tests true. The checks below rely on that difference.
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
            // In Python bool is a subclass of int, so the middle field has to exclude it: ('a', 5,
            // True) passes, ('a', True, True) does not.
            bool shaped =
                PyTuple_Check(e) && PyTuple_GET_SIZE(e) == 3 &&
                PyUnicode_Check(PyTuple_GET_ITEM(e, 0)) && PyLong_Check(PyTuple_GET_ITEM(e, 1)) &&
                !PyBool_Check(PyTuple_GET_ITEM(e, 1)) && PyBool_Check(PyTuple_GET_ITEM(e, 2));
            if (!PyUnicode_Check(item.first.ptr()) || !shaped)
                throw py::type_error("service state scan entry must be str -> (str, int, bool)");
            auto t = py::reinterpret_borrow<py::tuple>(item.second);
            table.set(item.first.cast<std::string>(),
                      {t[0].cast<std::string>(), int64Of(t[1], "dev_type"), t[2].ptr() == Py_True});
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

    // Nothing in the facade has changed up to here, so a refused state leaves the service as it
    // was. From here on the checked values replace the fields.
    Facade& f = facadeOf(self);
    f.core = std::move(core);
    f.logger = logger;
    // A saved state holds no communication service, so the restored service starts without one.
    f.comm = py::object();
    // The presence of the key is what counts: {'web_client_id': None} gives true here, with None
    // as the id.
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

}  // namespace qrnpy::svc

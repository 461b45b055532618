// VKLLogging: the library's default logging set-up, applied once per process.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "core/utils.h"
#include "service/paths.h"

namespace qrnpy {

namespace {

// Sets up Python's logging from one of three kinds of configuration and offers that to Python as a
// class whose objects carry no state. The once-per-process flag lives in applyLogger, so separate
// objects share it. The default branch builds two file handlers on one log file and hangs them on
// the library's loggers; a dict or another object is passed on to logging.config. The bool result
// tells the caller whether this call did the work.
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
        // Lines holding text that was not UTF-8 are written escaped rather than dropped.
        py::object formatter = py::module_::import("qrncore.VKLLogging").attr("_Formatter");
        // Only the web format names "user"; defaults cost a merge on every line.
        auto handler = [&](const char* fmt, bool userField) {
            // With delay the file is opened at the first line written, so the set-up alone leaves
            // no empty log behind.
            py::object h = logging.attr("FileHandler")(file, py::arg("encoding") = "utf-8",
                                                       py::arg("delay") = true);
            py::dict defaults;
            if (userField) defaults["user"] = "";
            h.attr("setFormatter")(formatter(
                fmt, py::arg("defaults") = userField ? py::object(defaults) : py::none()));
            // The handler filters too: an application that lowers a logger to DEBUG (10) still
            // gets just INFO (20) and above in this file.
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
            if (py::object(lg.attr("level")).equal(py::int_(0)))
                lg.attr("setLevel")(logging.attr("INFO"));
        };
        // One handler object serves these loggers, so they share one open file and one lock.
        for (const char* name : kLibraryLoggers) attach(name, plain);
        attach("QRNCoreServiceJson", web);
    } else if (PyDict_Check(config.ptr())) {
        py::module_::import("logging.config").attr("dictConfig")(config);
    } else {
        // Without this argument fileConfig would disable loggers that already exist and are not
        // named in the file.
        py::module_::import("logging.config")
            .attr("fileConfig")(config, py::arg("disable_existing_loggers") = false);
    }
    // Set last, so a configuration that raises leaves the flag false and a later call tries again.
    applied = true;
    return true;
}

}  // namespace

void bindLoggingSetup(py::module_& m, py::module_&) {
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
}

}  // namespace qrnpy

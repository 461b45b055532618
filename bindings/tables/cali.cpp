// The calibration table manager, the built-in tile table, the table-database adapter and
// its error, the table-database client, and the simulator's calibration files and
// table-database stand-in.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <filesystem>
#include <variant>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "core/log.h"
#include "db/console.h"
#include "db/db_queryer.h"
#include "db/table_db.h"
#include "ints.h"
#include "py_error.h"
#include "pyhelpers.h"
#include "sim/data/cali_gen.h"
#include "sim/services/table_db_server.h"
#include "tables/calibration_manager.h"
#include "tables/tile_cali_table.h"

namespace qrnpy {

namespace {

using qrn::Value;
using qrn::db::DBQueryer;
using qrn::db::TableDB;
using qrn::db::TableDBError;
using qrn::tables::CalibrationTableManager;
using qrn::tables::CaliItem;
using qrn::tables::CaliMap;
using qrn::tables::CaliMapPtr;
using qrn::tables::ModeArg;

// Python arguments are checked and converted to native values here, the native manager, adapter,
// client or simulator does the work, and its results go back as Python objects. bindCalibration is
// the entry point: it installs two library-wide hooks, one for printed text and one for exchanges,
// then registers the error class, client, adapter, manager and simulator. The module passed to it
// must already hold RetType, because the error class is built on it. Converted tables are shared
// state: the built-in table has one Python object made in bindManager, while a parsed table's
// object is cached on the manager instance that owns it.
constexpr const char* kTableModule = "qrncore.vkldev.VKLTableManager";

// ---- tables as Python dicts -----------------------------------------------------------------
// Straight to dicts: big tables hold ~10^5 entries per board, more than a Value dict suits.
py::object caliToPy(const CaliMap& map);

// Calls the map overload for a nested table, and that overload calls back here for each entry,
// which is why one of the two is declared ahead. A quad becomes a plain list of two ints and two
// floats: i0=1, i1=2, d0=0.5, d1=-3.0 gives [1, 2, 0.5, -3.0]. Whatever is neither a map nor a
// quad is converted as a leaf.
py::object caliToPy(const CaliItem& item) {
    if (item.isMap()) return caliToPy(*item.map);
    if (item.quad) {
        const auto& q = *item.quad;
        // A list made with a given length starts with null slots, so all four must be filled
        // before the list is handed to Python.
        py::list l(4);
        l[0] = py::int_(q.i0);
        l[1] = py::int_(q.i1);
        l[2] = py::float_(q.d0);
        l[3] = py::float_(q.d1);
        return py::object(std::move(l));
    }
    return toPy(item.leaf);
}

py::object caliToPy(const CaliMap& map) {
    py::dict d;
    // Entries go in one by one in the order of entries(), and a Python dict keeps that order when
    // it is iterated. If two keys gave the same text, the later item would replace the earlier
    // one.
    for (const auto& e : map.entries()) d[strOf(e.key)] = caliToPy(e.item);
    return py::object(std::move(d));
}

// The built-in table's one Python object, made at import.
py::object& tileTableObject() {
    // The holder is allocated and never freed, so no static destructor drops a Python reference
    // after the interpreter has shut down. It holds a null object until bindManager assigns the
    // converted table.
    static auto* obj = new py::object();
    return *obj;
}

// A parsed table converted once, kept with the table it came from, so reading
// `_CaliTable` again gives the same object until the table changes.
struct TableCache {
    // The key of the cache: it is compared as a pointer, not by content, so an equal table held in
    // another object is converted again.
    CaliMapPtr table;
    py::object obj;
};

// Gives the Python object for a manager's current table, converting only when the cached entry
// belongs to another table. The built-in table is tested first, so every manager using it returns
// the one shared object. A cached dict is returned itself, not as a copy, so a change made by one
// reader is seen by the next.
py::object tableObject(py::object self, const CaliMapPtr& table) {
    if (table == qrn::tables::tileCaliTable()) return tileTableObject();
    // Spelled the way Python mangles a private name of the class, which keeps it apart from
    // ordinary attributes. The slot lives in the instance's __dict__, which exists only because
    // the class is bound with py::dynamic_attr.
    static const char* kSlot = "_CalibrationTableManager__table_cache";
    py::dict attrs = self.attr("__dict__");
    if (attrs.contains(kSlot)) {
        // The cast yields a reference to the entry stored inside the Python object, which works
        // because bindManager registers TableCache as a class.
        auto& c = attrs[kSlot].cast<TableCache&>();
        if (c.table == table) return c.obj;
    }
    TableCache c{table, caliToPy(*table)};
    // Copied out before the entry is moved into the slot, since the move leaves c.obj empty.
    // Writing the slot replaces any previous entry, so a manager keeps at most one converted
    // table.
    py::object obj = c.obj;
    attrs[kSlot] = py::cast(std::move(c));
    return obj;
}

py::object pathObject(const std::filesystem::path& p) {
    // Imported on first use and kept for good, like the other leaked Python objects here, to avoid
    // releasing a reference at process exit.
    static auto* cls = new py::object(py::module_::import("pathlib").attr("Path"));
    return (*cls)(p.string());
}

// ---- arguments ------------------------------------------------------------------------------

// None, an integer, or any enumeration member (known by name and value).
ModeArg modeArg(py::handle h) {
    if (h.is_none()) return ModeArg::none();
    static auto* enumBase = new py::object(py::module_::import("enum").attr("Enum"));
    // Tested before the plain integer case because an IntEnum member is also an int; in the other
    // order it would lose its name and be treated as a bare number.
    if (py::isinstance(h, *enumBase)) {
        py::object v = h.attr("value");
        // A value that is no int, or one past 64 bits, indexes no per-mode entry.
        int64_t value = PyLong_Check(v.ptr()) ? int64IfFits(v).value_or(INT64_MAX) : INT64_MAX;
        // Standby needs both the right enumeration and the right value. A member of another
        // enumeration that happens to have the same number as CellRFMode::STANDBY does not count.
        bool standby = enumOfMember(h) == qrn::enumInfoOf(qrn::CellRFMode{}) &&
                       value == static_cast<int64_t>(qrn::CellRFMode::STANDBY);
        return ModeArg::member(h.attr("name").cast<std::string>(), value, standby);
    }
    // Integers within 64 bits stay numbers, and larger ones are carried as decimal text: 5 gives
    // integer(5), while 2**64 gives bigInteger("18446744073709551616"). A bool is an int in
    // Python, so True arrives as 1.
    if (PyLong_Check(h.ptr())) {
        if (auto v = int64IfFits(h)) return ModeArg::integer(*v);
        return ModeArg::bigInteger(py::str(h).cast<std::string>());
    }
    // Anything else fails with the words Python itself uses for a missing attribute, for example
    // "'str' object has no attribute 'name'" for a mode passed as text.
    throw py::attribute_error("'" + typeNameOf(h) + "' object has no attribute 'name'");
}

// The lines of an open text stream (or any iterable of lines), read to the end.
std::string streamText(py::handle stream) {
    std::string out;
    for (py::handle line : py::iter(stream)) {
        if (!PyUnicode_Check(line.ptr())) {
            PyErr_SetString(PyExc_TypeError, "a line of fileObject must be str");
            throw py::error_already_set();
        }
        std::string s = line.cast<std::string>();
        out += s;
        if (s.empty() || (s.back() != '\n' && s.back() != '\r')) out += '\n';
    }
    return out;
}

// ---- the Python error class -----------------------------------------------------------------

py::object& dbErrorClass() {
    // Null until defineDbError stores the class, and never freed, so that no reference is dropped
    // after interpreter shutdown.
    static auto* cls = new py::object();
    return *cls;
}

void defineDbError(py::module_& m) {
    // This dict becomes the globals of the class's methods. RetType has to be in it because
    // __init__ looks the name up each time an error is created, not just when the class is
    // defined.
    py::dict ns;
    ns["RetType"] = m.attr("RetType");
    // Exceptions are pickled by default as their class plus args, and args holds only msg here,
    // while __init__ needs two arguments. __reduce__ therefore supplies the code and the message,
    // so a copied or unpickled error is rebuilt with its ret.
    py::exec(R"(
class VKLTableDBError(Exception):
    """Error of the table database; `ret` is the result it carries."""

    def __init__(self, code, msg):
        super().__init__(msg)
        self.ret = RetType(code, msg)

    def __reduce__(self):
        return (type(self), (self.ret.RetCode, self.ret.RetMsg))
)",
             ns);
    py::object cls = ns["VKLTableDBError"];
    // Pickle finds a class by its module path and name, so this path has to lead to the class for
    // errors to be unpickled.
    cls.attr("__module__") = kTableModule;
    m.attr("VKLTableDBError") = cls;
    dbErrorClass() = cls;
    // Turns a native TableDBError leaving any binding into the Python class. Other exceptions are
    // not caught by this handler: the rethrow lets them escape, and pybind11 then offers them to
    // the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const TableDBError& e) {
            // The native code is converted to its RetCode enumeration member first, so ret.RetCode
            // on the Python side is a member and not a bare number.
            py::object err = dbErrorClass()(
                enumMember(qrn::enumInfoOf(qrn::RetCode{}), static_cast<int64_t>(e.ret().code)),
                qrn::messageOf(e));
            PyErr_SetObject(dbErrorClass().ptr(), err.ptr());
        }
    });
}

// ---- bindings -------------------------------------------------------------------------------

void bindClient(py::module_& m) {
    py::class_<DBQueryer>(m, "DBQueryer", "Client of one table of the table-database service.")
        .def(py::init([](py::object name) {
                 return std::make_unique<DBQueryer>(requireText(name, "table_name"));
             }),
             py::arg("table_name"))
        .def(
            "queryDB",
            [](const DBQueryer& q, py::object payload, py::object cmd) -> py::object {
                // Never raises: a request that cannot be built answers with the failure's
                // text, as a failed exchange does.
                if (!PyUnicode_Check(cmd.ptr()))
                    return py::str("queryCmd must be str, not " + typeNameOf(cmd));
                std::string command;
                Value body;
                try {
                    // The explicit length keeps any NUL characters inside the command. A str with
                    // a lone surrogate has no UTF-8 form, so the call returns null with a Python
                    // error set; throwing it sends it to the handler below, which returns it as
                    // text.
                    Py_ssize_t n = 0;
                    const char* text = PyUnicode_AsUTF8AndSize(cmd.ptr(), &n);
                    if (!text) throw py::error_already_set();
                    command.assign(text, static_cast<std::size_t>(n));
                    body = fromPy(payload);
                } catch (py::error_already_set& e) {
                    // Only exceptions that isFailure accepts become a text answer. The others go
                    // on to the caller, so a request to stop is not swallowed as a failed query.
                    if (!isFailure(e)) throw;
                    return strOf(errorText(e));
                }
                qrn::db::DBReply r = q.queryDB(body, command);
                // A failed exchange comes back as a str in place of the decoded reply, so callers
                // have to look at what they received rather than wait for an exception.
                if (!r.ok) return strOf(r.error);
                return toPy(r.value);
            },
            py::arg("payload"), py::arg("queryCmd") = "getData",
            "POSTs payload as JSON to the table's address + queryCmd; the decoded reply, or "
            "the failure's text.")
        .def(
            "uploadDB", [](const DBQueryer& q, py::object payload) { q.uploadDB(fromPy(payload)); },
            py::arg("payload"))
        .def_property_readonly("_DBQueryer__url", &DBQueryer::url)
        .attr("__module__") = "qrncore.db.VKLDBQueryer";

    // Test seams: the time-out of one exchange (10 s unless set).
    m.def("_set_db_timeout", &qrn::db::setQueryTimeout, py::arg("seconds"));
    m.def("_get_db_timeout", &qrn::db::queryTimeout);
}

// Each method converts its arguments before it calls the adapter, so a bad argument raises with
// the adapter untouched. The __db property gives out the adapter's own client by reference, and
// reference_internal keeps the adapter alive for as long as that Python object exists.
void bindAdapter(py::module_& m) {
    py::class_<TableDB>(m, "_VKLTableDB", "Adapter of the calibration tables to the database.")
        .def(py::init([](py::object name, py::object temp) {
                 Value t = fromPy(temp);
                 // The check must come before asDict, which is called on the assumption that the
                 // value is a dict.
                 if (!t.isDict()) throw py::type_error("temp must be a dict");
                 return std::make_unique<TableDB>(requireText(name, "table_name"), t.asDict());
             }),
             py::arg("table_name"), py::arg("temp"))
        .def(
            "setFreq", [](TableDB& db, py::object f) { return db.setFreq(fromPy(f)); },
            py::arg("freq"))
        .def(
            "setAAKitName",
            [](TableDB& db, py::object name) { return db.setAAKitName(requireText(name, "name")); },
            py::arg("name"))
        .def(
            "getTableList",
            [](TableDB& db, py::object name) {
                std::string n = requireText(name, "name");
                return db.getTableList(n);
            },
            py::arg("name"))
        .def(
            "query",
            [](TableDB& db, py::object key, py::object category, py::object apply) {
                // Converted in separate statements, so when several arguments are bad the error is
                // that of the first: key, then category, then applySetting. The last accepts any
                // object that has a truth value.
                Value k = fromPy(key);
                std::string c = requireText(category, "category");
                bool a = truthy(apply);
                return db.query(k, c, a);
            },
            py::arg("key") = "", py::arg("category") = "GENERAL", py::arg("applySetting") = true)
        .def("cleanQueryCache", &TableDB::cleanQueryCache)
        .def_property_readonly("_VKLTableDB__template",
                               [](const TableDB& db) { return readOnlyCopy(Value(db.templ())); })
        .def_property_readonly("_VKLTableDB__query_unsend",
                               [](const TableDB& db) { return readOnlyCopy(Value(db.unsent())); })
        .def_property_readonly(
            "_VKLTableDB__db", [](const TableDB& db) { return &db.client(); },
            py::return_value_policy::reference_internal)
        .attr("__module__") = kTableModule;
}

// The shared_ptr holder lets Python and native code own the same manager, which lives until the
// last owner lets go. Names with a _CalibrationTableManager__ prefix match Python's mangling of
// private names, so code inside a Python subclass of that name, or code spelling the name out, can
// read them.
void bindManager(py::module_& m) {
    using M = CalibrationTableManager;
    // Shared with the driver that holds it.
    py::class_<M, std::shared_ptr<M>>(
        m, "CalibrationTableManager", py::dynamic_attr(),
        "Calibration table of one beamformer device at its operating frequency.")
        .def(py::init([](py::object sn, py::object freq, py::object rfLayout, py::object polar,
                         py::object web, py::object fetch) {
                 // The layout callable is not run here; it is wrapped so that the manager can ask
                 // for the layout when it needs it, through hostCall. The capture owns a reference
                 // to the callable, so copying or destroying this function changes a Python
                 // reference count and needs the GIL.
                 std::function<Value()> layout = [rfLayout] {
                     return hostCall([&] { return fromPy(rfLayout()); });
                 };
                 return std::make_shared<M>(requireText(sn, "sn"), fromPy(freq), layout,
                                            truthy(polar), truthy(web), truthy(fetch));
             }),
             py::arg("sn"), py::arg("freq"), py::arg("rf_layout"), py::arg("support_polar") = false,
             py::arg("is_web_mode") = false, py::arg("fetchCsvFromFile") = true)
        // ---- members
        .def_property_readonly("sn", &M::sn)
        .def_property_readonly("_freq_list", [](const M& c) { return readOnlyCopy(c.freqList()); })
        .def_property_readonly("_num_board", &M::numBoard)
        .def_property_readonly("_num_ic_per_board", &M::numIcPerBoard)
        .def_property_readonly("_num_channel_per_ic", &M::numChannelPerIc)
        .def_property_readonly("_cali_table_ver_limit", &M::versionLimit)
        .def_property_readonly("_CaliTable",
                               [](py::object self) {
                                   // The property takes the Python object instead of the native
                                   // reference because tableObject keeps its cache in that
                                   // object's __dict__.
                                   const M& c = self.cast<const M&>();
                                   // With no table loaded this behaves like an attribute that was
                                   // never assigned, so hasattr(manager, "_CaliTable") is False
                                   // and getattr with a default works. defaultDir, path_cali and
                                   // __db follow the same rule.
                                   if (!c.table())
                                       throw py::attribute_error(
                                           "'CalibrationTableManager' object has no "
                                           "attribute '_CaliTable'");
                                   return tableObject(self, c.table());
                               })
        .def_property_readonly("defaultDir",
                               [](const M& c) {
                                   if (!c.defaultDir())
                                       throw py::attribute_error(
                                           "'CalibrationTableManager' object has no "
                                           "attribute 'defaultDir'");
                                   return pathObject(*c.defaultDir());
                               })
        .def_property_readonly("path_cali",
                               [](const M& c) {
                                   if (!c.pathCali())
                                       throw py::attribute_error(
                                           "'CalibrationTableManager' object has no "
                                           "attribute 'path_cali'");
                                   return *c.pathCali();
                               })
        .def_property_readonly("_CalibrationTableManager__freq",
                               [](const M& c) { return readOnlyCopy(c.freq()); })
        .def_property_readonly("_CalibrationTableManager__support_polar", &M::supportPolar)
        .def_property_readonly("_CalibrationTableManager__web_mode", &M::webMode)
        .def_property_readonly(
            "_CalibrationTableManager__db",
            [](M& c) {
                // The adapter belongs to the manager and is returned by reference;
                // reference_internal keeps the manager alive while Python holds the adapter.
                if (!c.db())
                    throw py::attribute_error(
                        "'CalibrationTableManager' object has no attribute "
                        "'_CalibrationTableManager__db'");
                return c.db();
            },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "_CalibrationTableManager__allOffset",
            [](const M& c) { return readOnlyCopy(c.allOffset().value_or(Value())); })
        .def_property_readonly(
            "_CalibrationTableManager__allXXXDR",
            [](const M& c) { return readOnlyCopy(c.allXXXDR().value_or(Value())); })
        .def_property_readonly("_CalibrationTableManager__allComDataMap",
                               [](const M& c) { return readOnlyCopy(Value(c.allComDataMap())); })
        // ---- files, frequencies, version
        .def(
            "_searchCaliFile",
            [](M& c, py::object ext) -> py::object {
                auto p = c.searchCaliFile(requireText(ext, "extension"));
                // A search that finds nothing answers False, not None; otherwise the result is the
                // path as text.
                if (!p) return py::bool_(false);
                return strOf(*p);
            },
            py::arg("extension") = ".csv")
        .def("parseRawJson", &M::parseRawJson)
        .def("checkCaliTableLocation", &M::checkCaliTableLocation)
        .def(
            "getFrequencyList",
            [](M& c, py::object force) {
                bool f = truthy(force);
                return c.getFrequencyList(f);
            },
            py::arg("force_refresh") = false)
        .def("queryCaliTableVer", [](M& c) { return c.queryCaliTableVer(); })
        // ---- the calibration file
        .def(
            "parse",
            [](M& c, py::object freq, py::object fileObject, py::object exportToJson) {
                // freq and exportToJson are converted before the stream is touched, so a bad
                // argument leaves it unread.
                Value f = fromPy(freq);
                bool exp = truthy(exportToJson);
                // A null pointer means that no text was supplied. An empty stream is a different
                // case: it passes a pointer to an empty string.
                if (fileObject.is_none()) return c.parse(f, nullptr, exp);
                std::string content;
                try {
                    content = streamText(fileObject);
                } catch (const std::exception& e) {
                    // A stream that cannot be read fails the parse like a bad row.
                    auto* raised = dynamic_cast<const py::error_already_set*>(&e);
                    // The handler takes std::exception because not every failure is a Python one:
                    // a str that cannot be encoded makes the cast throw a C++ exception. For those
                    // raised is null and they count as failures; only Python exceptions that
                    // isFailure rejects are thrown on.
                    if (raised && !isFailure(*raised)) throw;
                    qrn::Logger("CaliTbl").exception("parse exception", {}, qrn::messageOf(e));
                    // The failure is returned as a result, not raised, and c.parse is not called
                    // on this path.
                    return qrn::RetType(qrn::RetCode::ERROR_BF_CALI_PARSE,
                                        Value("parse exception"));
                }
                return c.parse(f, &content, exp);
            },
            py::arg("freq"), py::arg("fileObject") = py::none(), py::arg("exportToJson") = false)
        .def(
            "_CalibrationTableManager__basicCheck",
            [](const M& c, py::object table) {
                // The converted item is kept in a local because basicCheck works on the map inside
                // it. A value that is not a dict at the top level is refused before the map is
                // dereferenced.
                CaliItem t = qrn::tables::fromValue(fromPy(table));
                if (!t.isMap()) throw py::type_error("table must be a dict");
                return c.basicCheck(*t.map);
            },
            py::arg("table"))
        // ---- dynamic ranges
        .def(
            "getDR",
            [](M& c, py::object mode) {
                // A missing or None mode becomes ModeArg::none(), which leaves it to the manager
                // to decide what a call without a mode means.
                ModeArg a = modeArg(mode);
                return c.getDR(a);
            },
            py::arg("rf_mode") = py::none())
        .def("getCOMDR", [](M& c) { return c.getCOMDR(); })
        .def("getELEDR", [](M& c) { return c.getELEDR(); })
        .def(
            "_getBoardCOMDR",
            [](M& c, py::object mode, IntArg idx) {
                // The mode is converted in its own statement, so if both arguments are bad the
                // error for the mode is the one raised.
                ModeArg a = modeArg(mode);
                return toPy(c.getBoardCOMDR(a, int64Of(idx.v, "board_idx")));
            },
            py::arg("mode"), py::arg("board_idx"))
        .def(
            "_getBoardELEDR",
            [](M& c, py::object mode, IntArg idx) {
                ModeArg a = modeArg(mode);
                return toPy(c.getBoardELEDR(a, int64Of(idx.v, "board_idx")));
            },
            py::arg("mode"), py::arg("board_idx"))
        .def(
            "_CalibrationTableManager__getXXXDR",
            [](M& c, py::object key) {
                std::string k = requireText(key, "key");
                return toPy(c.getXXXDR(k));
            },
            py::arg("key"))
        // ---- offsets
        .def(
            "_getBoardsOffset",
            [](M& c, py::object boards, py::object mode, IntArg chipArg) -> py::object {
                const int64_t chip = int64Of(chipArg.v, "chip");
                std::vector<int64_t> b;
                // Any iterable of boards works, and a single bare integer raises TypeError because
                // it cannot be iterated. An empty iterable passes an empty list to the manager.
                for (py::handle e : py::iter(boards)) b.push_back(indexArg(e, "board"));
                std::string name = requireText(mode, "rf_mode_str");
                std::variant<Value, qrn::RetType> r = c.getBoardsOffset(b, name, chip);
                // The manager answers with either data or a RetType. An error result is returned
                // to Python as an object, so callers must test the type of what they get.
                if (auto* ret = std::get_if<qrn::RetType>(&r)) return py::cast(*ret);
                return toPy(std::get<Value>(r));
            },
            py::arg("boards"), py::arg("rf_mode_str") = "TX", py::arg("chip") = 1)
        // ---- common steps
        .def(
            "_searchComStepDR",
            [](M& c, IntArg board, py::object mode, double min, double max, py::object) {
                const int64_t b = int64Of(board.v, "board");
                std::string name = requireText(mode, "rf_mode_str");
                return toPy(c.searchComStepDR(b, name, min, max));
            },
            py::arg("board"), py::arg("rf_mode_str"), py::arg("min"), py::arg("max"),
            py::arg("polar") = py::none())
        .def_static(
            "_CalibrationTableManager__appendComDictToList",
            [](py::object comDict, double min, double max) {
                // Bound as a static method: the result depends on the three arguments alone and no
                // manager is needed.
                return toPy(M::appendComDictToList(fromPy(comDict), min, max));
            },
            py::arg("comDict"), py::arg("min"), py::arg("max"))
        .def(
            "_getComData",
            [](M& c, py::object mode, IntArg boardArg, IntArg chipArg, py::object channel,
               py::object gain, py::object phase, py::object comList) {
                const int64_t board = int64Of(boardArg.v, "board");
                const int64_t chip = int64Of(chipArg.v, "chip");
                std::string name = requireText(mode, "rf_mode_str");
                // The initialisers run from left to right, so errors surface in the order channel,
                // gain, phase, com_list. Written directly as call arguments, their order would be
                // unspecified.
                Value ch = fromPy(channel), g = fromPy(gain), p = fromPy(phase),
                      cl = fromPy(comList);
                return toPy(c.getComData(name, board, chip, ch, g, p, cl));
            },
            py::arg("rf_mode_str"), py::arg("board"), py::arg("chip"), py::arg("channel"),
            py::arg("gain"), py::arg("phase"), py::arg("com_list"))
        // ---- temperature compensation
        .def("_getTC", [](M& c) { return toPy(c.getTC()); })
        .attr("__module__") = kTableModule;

    // Registers the cache type so that tableObject can store an entry in a Python dict and cast it
    // back; without this both casts would fail.
    py::class_<TableCache>(m, "_CaliTableCache");
    // The assignments run from right to left: the table is converted once, kept in
    // tileTableObject, and the same object is published on the module. A manager on the built-in
    // table therefore satisfies manager._CaliTable is orbweave_cali. This has to run before any
    // table is read, as the holder is null until then.
    m.attr("orbweave_cali") = tileTableObject() = caliToPy(*qrn::tables::tileCaliTable());
}

// ---- simulator ------------------------------------------------------------------------------

qrn::sim::CaliGenOptions genOptions(const std::string& sn, const std::string& freq, int boards,
                                    int ics, int channels, const std::string& size,
                                    const std::string& defect, const std::string& version) {
    using D = qrn::sim::CaliGenOptions::Defect;
    static const std::pair<const char*, D> kDefects[] = {
        {"none", D::None},
        {"no_end", D::NoEnd},
        {"wrong_sn", D::WrongSn},
        {"wrong_freq", D::WrongFreq},
        {"old_version", D::OldVersion},
        {"short_offset_row", D::ShortOffsetRow},
        {"duplicate_comdr", D::DuplicateComdr},
        {"data_before_levels", D::DataBeforeLevels},
        {"bad_number", D::BadNumber},
        {"no_range_rows", D::NoRangeRows},
        {"end_before_ranges", D::EndBeforeRanges},
    };
    qrn::sim::CaliGenOptions o;
    o.sn = sn;
    o.freq = freq;
    o.boards = boards;
    o.icsPerBoard = ics;
    o.channelsPerIc = channels;
    o.version = version;
    // The match is exact and case-sensitive, so "Full" raises ValueError. Size is checked before
    // defect, so with both wrong the size is reported.
    if (size == "full")
        o.size = qrn::sim::CaliGenOptions::Size::Full;
    else if (size == "compact")
        o.size = qrn::sim::CaliGenOptions::Size::Compact;
    else
        throw py::value_error("size must be 'full' or 'compact'");
    // A separate flag is needed because "none" is itself a valid name: it sets D::None, which
    // could not be told from a failed lookup by looking at o.defect. "no_end" sets D::NoEnd and
    // the flag, while "NoEnd" matches nothing and raises.
    bool known = false;
    for (const auto& [name, d] : kDefects)
        if (defect == name) {
            o.defect = d;
            known = true;
        }
    if (!known) throw py::value_error("unknown defect " + defect);
    return o;
}

void bindSim(py::module_& sim) {
    using S = qrn::sim::TableDbServer;
    using F = S::Fault;
    // Static storage lets the set_fault lambda use the table without capturing it, and keeps it
    // valid after bindSim has returned.
    static const std::pair<const char*, F> kFaults[] = {
        {"none", F::None},
        {"refuse", F::Refuse},
        {"slow", F::Slow},
        {"not_json", F::NotJson},
        {"json_text", F::JsonText},
        {"error_code", F::ErrorCode},
        {"reorder_keys", F::ReorderKeys},
        {"status_500", F::Status500},
        {"empty_body", F::EmptyBody},
    };
    py::class_<S>(sim, "TableDbServer",
                  "Stand-in table-database service on a loopback address: answers the "
                  "calibration queries, records requests, injects faults.")
        .def(py::init<std::string, int>(), py::arg("address") = "127.0.0.1", py::arg("port") = 0)
        .def("start", &S::start, py::call_guard<GilRelease>())
        .def("stop", &S::stop, py::call_guard<GilRelease>())
        .def("__enter__",
             [](py::object self) {
                 auto& s = self.cast<S&>();
                 // Released only after the cast, which needs the GIL. Returning self moves the
                 // parameter instead of copying it, so no reference count changes before the GIL
                 // is taken back at the end of the scope.
                 GilRelease release;
                 s.start();
                 return self;
             })
        .def("__exit__",
             [](S& s, py::args) {
                 // Other Python threads can run while the server stops. The lambda returns
                 // nothing, so __exit__ gives None and an exception from the with block carries
                 // on.
                 GilRelease release;
                 s.stop();
             })
        .def_property_readonly("address", &S::address)
        .def_property_readonly("port", &S::port)
        .def_property_readonly("base_url", &S::baseUrl)
        .def(
            "add_csv",
            [](S& s, const std::string& sn, py::object freq, const std::string& csv, int boards,
               int ics, int channels) { s.addCsv(sn, fromPy(freq), csv, boards, ics, channels); },
            py::arg("sn"), py::arg("freq"), py::arg("csv"), py::arg("boards") = 1,
            py::arg("ics_per_board") = 1, py::arg("channels_per_ic") = 4)
        .def(
            "add_table",
            [](S& s, const std::string& sn, py::object freq, py::object table) {
                CaliItem t = qrn::tables::fromValue(fromPy(table));
                // Checked before the map pointer is handed to the server, so only tables with a
                // dict at the top level are registered.
                if (!t.isMap()) throw py::type_error("table must be a dict");
                s.addTable(sn, fromPy(freq), t.map);
            },
            py::arg("sn"), py::arg("freq"), py::arg("table"))
        .def("clear_tables", &S::clearTables)
        .def(
            "set_fault",
            [](S& s, const std::string& name, int times) {
                for (const auto& [n, f] : kFaults)
                    if (name == n) {
                        // The GIL is given up just for the native call. The early return takes it
                        // back, and the ValueError below is thrown with it still held, only after
                        // no name has matched.
                        GilRelease release;
                        s.setFault(f, times);
                        return;
                    }
                throw py::value_error("unknown fault " + name);
            },
            py::arg("fault"), py::arg("times") = -1)
        .def("set_slow_delay", &S::setSlowDelay, py::arg("seconds"))
        .def("set_error_reply", &S::setErrorReply, py::arg("code"), py::arg("message"))
        .def_property_readonly("requests",
                               [](const S& s) {
                                   // Each read builds a new list with new dicts, so changing the
                                   // result does not alter the server's record, and a list read
                                   // earlier keeps its contents after clear_requests.
                                   py::list out;
                                   for (const auto& r : s.requests()) {
                                       py::dict d;
                                       d["path"] = r.path;
                                       d["table"] = r.table;
                                       d["command"] = r.command;
                                       d["content_type"] = r.contentType;
                                       d["body"] = r.body;
                                       out.append(d);
                                   }
                                   return out;
                               })
        .def("clear_requests", &S::clearRequests);

    sim.def(
        "generate_cali_csv",
        [](const std::string& sn, const std::string& freq, int boards, int ics, int channels,
           const std::string& size, const std::string& defect, const std::string& version) {
            // The options are built first, so an unknown size or defect raises ValueError before
            // any text is generated.
            return qrn::sim::generateCaliCsv(
                genOptions(sn, freq, boards, ics, channels, size, defect, version));
        },
        py::arg("sn"), py::arg("freq"), py::arg("boards") = 1, py::arg("ics_per_board") = 1,
        py::arg("channels_per_ic") = 4, py::arg("size") = "compact", py::arg("defect") = "none",
        py::arg("version") = "3.0.0", "The text of a generated calibration file.");
    sim.def(
        "write_cali_file",
        [](const std::string& dir, const std::string& sn, const std::string& freq, int boards,
           int ics, int channels, const std::string& size, const std::string& defect,
           const std::string& version) {
            // The arguments are evaluated before the call, so a wrong size or defect name raises
            // without a file being written.
            return qrn::sim::writeCaliFile(
                       dir, genOptions(sn, freq, boards, ics, channels, size, defect, version))
                .string();
        },
        py::arg("dir"), py::arg("sn"), py::arg("freq"), py::arg("boards") = 1,
        py::arg("ics_per_board") = 1, py::arg("channels_per_ic") = 4, py::arg("size") = "compact",
        py::arg("defect") = "none", py::arg("version") = "3.0.0",
        "Writes <sn>_<freq>GHz.csv into dir; returns its path.");
}

}  // namespace

// Registration order matters for more than RetType: the client is bound before the adapter and the
// adapter before the manager, so pybind11 can name their Python types in the signatures of the
// properties that return them.
void bindCalibration(py::module_& m, py::module_& sim) {
    // Lines the library prints go to the host's own standard output.
    qrn::db::setStdoutWriter([](std::string_view s) {
        // Text may still arrive while the interpreter is shutting down or gone. The state is
        // tested before the GIL is requested, because asking for it during finalization can hang
        // or end the thread; the text is dropped instead.
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
        GilAcquire gil(std::nothrow);
        if (!gil.held()) return;
        try {
            // sys.stdout is looked up on each write, so a stream put in its place later, as
            // contextlib.redirect_stdout does, receives the text.
            callPy(py::module_::import("sys").attr("stdout").attr("write"), strOf(s));
        } catch (py::error_already_set& e) {
            // No Python exception is thrown back into the library from a write. Those that are not
            // failures are handed to keepStop, and ordinary failures, such as a closed stream, are
            // reported as unraisable.
            if (!isFailure(e)) return keepStop(e, "qrncore standard output");
            e.discard_as_unraisable("qrncore standard output");
        }
    });
    // Other Python threads run while an HTTP exchange waits for its reply; everything
    // else of the manager, the adapter and the client runs with the GIL held, so one
    // manager is never used by two threads at once.
    qrn::db::setExchangeRunner([](const std::function<void()>& exchange) {
        // A thread that does not hold the GIL cannot release it, so there the exchange runs
        // directly. Otherwise it runs with the GIL released, which means the callback must not
        // touch Python objects; the GIL is taken back when the scope ends, also if the exchange
        // throws.
        if (!PyGILState_Check()) return exchange();
        GilRelease release;
        exchange();
    });
    defineDbError(m);
    bindClient(m);
    bindAdapter(m);
    bindManager(m);
    bindSim(sim);
}

}  // namespace qrnpy

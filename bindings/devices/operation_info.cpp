// What a user and an editor see of a device's operations: dir() lists them, each one has a
// signature (names, kinds, defaults and type hints of its entry) and a documentation text
// (its own, or a line made from its name, parameters and answer). The stub generator reads
// the same entries for every driver class.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <typeinfo>
#include <vector>

#include "bindings.h"
#include "devices/base.h"
#include "py_error.h"

namespace qrnpy {

namespace {

using qrn::devices::CmdEntry;
using qrn::devices::Device;
using qrn::devices::Method;

// ---- driver classes without a device -----------------------------------------------------

std::vector<std::pair<const std::type_info*, OperationSample>>& samples() {
    // Allocated once and never freed, so the makers are not destroyed at program exit, when what
    // they hold may already be gone. As a function-local static it exists from the first call,
    // whichever unit registers first.
    static auto* m = new std::vector<std::pair<const std::type_info*, OperationSample>>();
    return *m;
}

// A device of the nearest driver class in `cls`'s method resolution order, built without
// exchanges; null when none of them is a driver class.
std::shared_ptr<Device> sampleOf(py::handle cls) {
    // The outer loop walks the resolution order, which starts with `cls` itself, so the most
    // derived registered class wins whatever the order of registration. Swapping the loops would
    // let an earlier registered base win over its subclass.
    for (py::handle t : cls.attr("__mro__"))
        for (const auto& [type, make] : samples()) {
            // With false the lookup gives a null handle for a C++ type that has no Python class,
            // instead of throwing; such a sample is passed over.
            py::handle own = py::detail::get_type_handle(*type, false);
            if (own && own.ptr() == t.ptr()) return make();
        }
    return nullptr;
}

// ---- documentation texts -----------------------------------------------------------------

// "_Wavix__setChannelParam" -> "set Channel Param" -> "Set channel param".
std::string wordsOf(const std::string& name) {
    std::string n = name;
    // The search starts at 1 so that the pair opening a "__name" is not taken for the end of a
    // class prefix. In "_Wavix__setChannelParam" the mark is at 6 and the text from 8 on stays;
    // "__name" only loses its leading underscores below.
    auto privateMark = n.find("__", 1);
    if (n.size() > 1 && n[0] == '_' && privateMark != std::string::npos && n[1] != '_')
        n = n.substr(privateMark + 2);
    while (!n.empty() && n[0] == '_') n.erase(0, 1);
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        // Empty pieces are dropped, so doubled or trailing underscores add no blank words, and the
        // access to w[0] further down always has a character.
        if (!cur.empty()) words.push_back(cur);
        cur.clear();
    };
    for (std::size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        if (c == '_') {
            flush();
            continue;
        }
        bool upper = std::isupper(static_cast<unsigned char>(c));
        bool prevLower = !cur.empty() && (std::islower(static_cast<unsigned char>(cur.back())) ||
                                          std::isdigit(static_cast<unsigned char>(cur.back())));
        bool nextLower = i + 1 < n.size() && std::islower(static_cast<unsigned char>(n[i + 1]));
        bool inCaps = !cur.empty() && std::isupper(static_cast<unsigned char>(cur.back()));
        // A capital opens a new word after a lower-case letter or digit, or when it ends a run of
        // capitals and a lower-case letter follows. "getRFMode" splits before R (after "t") and
        // before M (after "F", with "o" next), but not before F: "get", "RF", "Mode".
        if (upper && (prevLower || (inCaps && nextLower))) flush();
        cur += c;
    }
    flush();
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        // Words of two or more capitals or digits keep their case, so "getRFMode" reads "Get RF
        // mode". A single capital does not count and is lowered, unless it opens the text.
        bool acronym = w.size() > 1 && std::all_of(w.begin(), w.end(), [](char ch) {
                           return std::isupper(static_cast<unsigned char>(ch)) ||
                                  std::isdigit(static_cast<unsigned char>(ch));
                       });
        if (!acronym) {
            for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += (i ? " " : "") + w;
    }
    // A name made only of underscores leaves no words and is given back as it came.
    return out.empty() ? name : out;
}

// Only `text` is lowered, so `part` must be passed in lower case or it cannot match a letter.
bool has(const std::string& text, const char* part) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(part) != std::string::npos;
}

// The unit a parameter's name gives away; empty when it names none.
std::string unitOf(const std::string& param) {
    // The first match decides, so the order matters. A "gain" parameter is in dB unless its name
    // also holds "step": "gain" gives dB, "gain_step" gives no unit. "az" and "el" are compared
    // whole because as a substring "el" would also hit "channel" and "delay".
    if (has(param, "khz")) return "kHz";
    if (has(param, "mhz")) return "MHz";
    if (has(param, "ghz")) return "GHz";
    if (has(param, "_db") || (has(param, "gain") && !has(param, "step"))) return "dB";
    if (has(param, "deg") || has(param, "theta") || has(param, "phi") || has(param, "azimuth") ||
        has(param, "elevation") || has(param, "angle") || param == "az" || param == "el")
        return "degrees";
    if (has(param, "delay") || has(param, "timeout")) return "s";
    return "";
}

// Any hint without a sentence of its own is quoted as it stands: "float" becomes "Answers float."
std::string answerOf(const std::string& hint) {
    if (hint == "RetType") return "Answers a RetType (code, message, data).";
    if (hint == "None") return "Answers nothing.";
    if (hint == "Any") return "Answers a value.";
    return "Answers " + hint + ".";
}

// Used when a method has no text of its own. A parameter "gain_db" with the hint "float" gives the
// line "gain_db (float, in dB)"; without a recognised unit the part after the comma is left out.
std::string generatedDoc(const Method& m) {
    std::string doc = wordsOf(m.name) + ".";
    if (!m.params.empty()) {
        doc += "\n\nArgs:";
        for (std::size_t i = 0; i < m.params.size(); ++i) {
            const std::string& p = m.params[i].name;
            std::string unit = unitOf(p);
            // The hint list may be shorter than the parameter list; the rest count as "Any".
            // methodSignature fills the gap the same way, so text and signature agree.
            std::string hint = i < m.paramHints.size() ? m.paramHints[i] : "Any";
            doc += "\n    " + p + " (" + hint + (unit.empty() ? "" : ", in " + unit) + ")";
        }
    }
    return doc + "\n\n" + answerOf(m.resultHint);
}

std::string commandDoc(const std::string& name, const CmdEntry& e) {
    // A command that is not text is shown as "<bytes>". Trailing white space, line ends included,
    // is cut so that the closing quote stays on the same line.
    std::string command = e.command.isStr() ? e.command.asStr() : std::string("<bytes>");
    while (!command.empty() && std::isspace(static_cast<unsigned char>(command.back())))
        command.pop_back();
    // The reply kind is shown by its Python enumeration name, not by its number.
    std::string rsp = enumMember(qrn::enumInfoOf(e.rsp), static_cast<int64_t>(e.rsp))
                          .attr("name")
                          .cast<std::string>();
    return wordsOf(name) + ": sends the device command \"" + command + "\" (reply " + rsp +
           ").\n\nTakes at most one parameter, joined to the command by a blank, and the "
           "keyword user_delay (s, the pause before the reply is read).\n\n" +
           answerOf("RetType");
}

// ---- signatures ---------------------------------------------------------------------------

// A hint as the object it names, where the package names it; else the text itself.
py::object hintObject(const std::string& hint) {
    // Keyed by the hint's text and never freed, so no Python reference is dropped after the
    // interpreter has shut down. Text kept as a fallback is cached too and is not evaluated again.
    static auto* cache = new std::map<std::string, py::object>();
    auto it = cache->find(hint);
    if (it != cache->end()) return it->second;
    py::dict ns;
    ns["Any"] = py::module_::import("typing").attr("Any");
    ns["Sequence"] = py::module_::import("collections.abc").attr("Sequence");
    ns["RetType"] = py::module_::import("qrncore._native").attr("RetType");
    py::object native = py::module_::import("qrncore._native");
    py::object value;
    try {
        // Only the leading name, up to a bracket, blank or bar, is looked up in the native module:
        // "X | None" looks up "X". Another native name further inside the hint is not added to the
        // namespace, so apart from RetType it makes the evaluation fail and the hint stays text.
        std::string first = hint.substr(0, hint.find_first_of("[ |"));
        if (!ns.contains(first.c_str()) && py::hasattr(native, first.c_str()))
            ns[first.c_str()] = native.attr(first.c_str());
        value = py::eval(py::str(hint), ns);
    } catch (py::error_already_set& e) {
        // Exceptions that isFailure does not accept travel on, and nothing is cached for that
        // hint. The others, such as an unknown name, fall back to the text, which is still a valid
        // annotation.
        if (!isFailure(e)) throw;
        value = py::str(hint);
    }
    (*cache)[hint] = value;
    return value;
}

// A null `def` means the parameter has no default and is required, while py::none() means the
// default is None. The two must not be mixed up by callers.
py::object parameter(const std::string& name, const char* kind, py::object def,
                     const std::string& hint) {
    py::object P = py::module_::import("inspect").attr("Parameter");
    py::dict kw;
    if (def) kw["default"] = def;
    kw["annotation"] = hintObject(hint);
    return P(name, P.attr(kind), **kw);
}

// inspect.Signature raises when a required parameter follows one with a default, or when a name
// occurs twice, so the method table has to list its parameters in a valid Python order.
py::object methodSignature(const Method& m) {
    py::list params;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        const auto& p = m.params[i];
        params.append(parameter(p.name, "POSITIONAL_OR_KEYWORD",
                                p.def ? toPy(*p.def) : py::object(),
                                i < m.paramHints.size() ? m.paramHints[i] : "Any"));
    }
    return py::module_::import("inspect").attr("Signature")(
        params, py::arg("return_annotation") = hintObject(m.resultHint));
}

// All command entries share the form (*param: Any, user_delay: float | None = None) -> RetType.
// The limit of one parameter cannot be read from it; commandDoc states it in words.
py::object commandSignature() {
    py::list params;
    params.append(parameter("param", "VAR_POSITIONAL", py::object(), "Any"));
    params.append(parameter("user_delay", "KEYWORD_ONLY", py::none(), "float | None"));
    return py::module_::import("inspect").attr("Signature")(
        params, py::arg("return_annotation") = hintObject("RetType"));
}

// The method table is asked before the command list, as in entrySignature, so a name in both is
// described as a method by both functions. An unknown name gives an empty text here and None
// there.
std::string entryDoc(Device& d, const std::string& name) {
    if (const Method* m = d.methodTable().find(name))
        return m->doc.empty() ? generatedDoc(*m) : m->doc;
    auto it = d.cmdList().find(name);
    if (it == d.cmdList().end()) return std::string();
    return commandDoc(name, it->second);
}

py::object entrySignature(Device& d, const std::string& name) {
    if (const Method* m = d.methodTable().find(name)) return methodSignature(*m);
    if (d.hasEntry(name)) return commandSignature();
    return py::none();
}

// Every operation of `d`: its method table, then the command entries the table does not
// cover, each as (name, kind, signature, documentation text).
py::list entriesOf(Device& d) {
    py::list out;
    // Names from the method table are remembered so that a command of the same name is not listed
    // a second time.
    std::set<std::string> seen;
    for (const std::string& name : d.methodTable().names()) {
        seen.insert(name);
        out.append(py::make_tuple(name, "method", entrySignature(d, name), entryDoc(d, name)));
    }
    for (const auto& item : d.cmdList())
        if (!seen.count(item.first))
            out.append(py::make_tuple(item.first, "command", entrySignature(d, item.first),
                                      entryDoc(d, item.first)));
    return out;
}

}  // namespace

void registerOperationSample(const std::type_info& cls, OperationSample make) {
    // Registering a class again replaces its maker, so there is at most one entry per class. Types
    // are compared by value, not by address; keeping the address is sound because type_info
    // objects live as long as the program.
    for (auto& [type, old] : samples())
        if (*type == cls) {
            old = std::move(make);
            return;
        }
    samples().emplace_back(&cls, std::move(make));
}

// The cast raises when `device` is not a bound Device, so both of these lookups need an instance;
// classes go through _operation_entries.
py::object operationDoc(py::handle device, const std::string& name) {
    return strOf(entryDoc(device.cast<Device&>(), name));
}

py::object operationSignature(py::handle device, const std::string& name) {
    return entrySignature(device.cast<Device&>(), name);
}

void bindDeviceIntrospection(py::module_& m, py::module_&) {
    // Device must already be bound here, as the type lookup throws otherwise. Setting __dir__ on
    // this base lets the driver classes inherit it.
    py::object cls = py::type::of<Device>();
    py::setattr(cls, "__dir__",
                py::cpp_function(
                    [](py::object self) {
                        // The plain object listing comes first and keeps instance and class
                        // attributes visible. Operations are then added only if `seen` did not
                        // hold them, so a name that is both attribute and operation appears once.
                        py::list names =
                            py::module_::import("builtins").attr("object").attr("__dir__")(self);
                        std::set<std::string> seen;
                        for (py::handle n : names)
                            if (PyUnicode_Check(n.ptr())) seen.insert(n.cast<std::string>());
                        Device& d = self.cast<Device&>();
                        for (const std::string& n : d.methodTable().names())
                            if (seen.insert(n).second) names.append(n);
                        for (const auto& item : d.cmdList())
                            if (seen.insert(item.first).second) names.append(item.first);
                        return names;
                    },
                    py::is_method(cls)));
    m.def(
        "_operation_entries",
        [](py::object of) {
            // A live device is read directly, so its own tables are listed; a class has to go
            // through a sample built for it. The type check comes before sampleOf, which reads
            // __mro__.
            if (py::isinstance<Device>(of)) return entriesOf(of.cast<Device&>());
            if (!PyType_Check(of.ptr()))
                throw py::type_error("a device or a driver class, not " + typeNameOf(of));
            // The sample is only read: its lines (the detector logs its command texts as
            // it builds them) would show commands no device was sent.
            qrn::LogSilence quiet;
            std::shared_ptr<Device> sample = sampleOf(of);
            if (!sample)
                throw py::type_error(of.attr("__name__").cast<std::string>() +
                                     " is not a driver class");
            return entriesOf(*sample);
        },
        py::arg("device_or_class"),
        "The operations of a device or a driver class: (name, 'method' or 'command', "
        "signature, documentation text) each.");
}

}  // namespace qrnpy

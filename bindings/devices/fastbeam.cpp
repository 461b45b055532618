// Fast beam switching as Python sees it: the direction records of qrncore.VKLPublic, the
// pattern records (qrncore.vkldev.modules.pattern_models), the beam-set managers
// (qrncore.vkldev.BeamSetManager), the sequencer mixin and its storage bracket
// (qrncore.vkldev.FastBeamSequencer) and the box's limits (qrncore.vkldev.constants).
#include <pybind11/stl.h>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "core/log.h"
#include "devices/base.h"
#include "devices/fastbeam/limits.h"
#include "devices/fastbeam/sequencer.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using namespace qrn::devices::fastbeam;
using qrn::Value;

// These paths become the __module__ of the bound classes. Pickle stores a class as module path
// plus name, so changing a path here makes existing pickles look in another place.
constexpr const char* kPublic = "qrncore.VKLPublic";
constexpr const char* kModels = "qrncore.vkldev.modules.pattern_models";
constexpr const char* kMgrModule = "qrncore.vkldev.BeamSetManager";
constexpr const char* kSeqModule = "qrncore.vkldev.FastBeamSequencer";

// Goes from the C++ mode to the member of the Python enum class; beamModeArg is the way back. A
// mode other than THETA_PHI comes out as AZ_EL, so a third mode would need a branch in both.
py::object beamModeMember(BeamMode m) {
    return enumClass(beamModeInfo()).attr(m == BeamMode::THETA_PHI ? "THETA_PHI" : "AZ_EL");
}

// Only a real member is accepted: the string "AZ_EL" or a bare number raises TypeError. The member
// is then told apart by its name, not by its value.
BeamMode beamModeArg(py::handle v) {
    py::object cls = enumClass(beamModeInfo());
    if (!py::isinstance(v, cls))
        throw py::type_error("mode must be a BeamMode member, not " + typeNameOf(v));
    return v.attr("name").cast<std::string>() == "THETA_PHI" ? BeamMode::THETA_PHI
                                                             : BeamMode::AZ_EL;
}

// None becomes a null pointer, which the pattern records use for "no such angle". Otherwise the
// returned pointer shares ownership with the Python object, so no copy is made here. The wrong
// angle class is refused, so an AzElAngle cannot slip in as theta_phi_deg.
template <class A>
std::shared_ptr<A> angleArg(py::handle v, const char* what) {
    if (v.is_none()) return nullptr;
    if (!py::isinstance<A>(v))
        throw py::type_error(std::string(what) + " must be " + A::kName + " or None, not " +
                             typeNameOf(v));
    return v.cast<std::shared_ptr<A>>();
}

// The inverse of angleArg: a null pointer reads back as None.
py::object angleObject(const std::shared_ptr<AngleRecord>& a) {
    return a ? toPy(Value(qrn::ObjectPtr(a))) : py::none();
}

// Turns Python keywords into C++ name and value pairs in call order; it needs the GIL, as does
// argsOf.
qrn::devices::Kwargs kwargsOf(const py::kwargs& kw) {
    qrn::devices::Kwargs out;
    for (auto item : kw) out.emplace_back(item.first.cast<std::string>(), fromPy(item.second));
    return out;
}

qrn::devices::Args argsOf(const py::args& a) {
    qrn::devices::Args out;
    for (auto v : a) out.push_back(fromPy(v));
    return out;
}

int64_t countArg(py::handle v, const char* what) {
    return indexArg(v, what);
}

// Builds a new dict at each call, keyed by beam id, so adding or removing keys in it leaves the
// manager's table as it is.
py::dict tableDict(const BeamSetManager::Table& t) {
    py::dict d;
    for (const auto& [id, rec] : t) d[py::int_(id)] = toPy(Value(qrn::ObjectPtr(rec)));
    return d;
}

// Runs before fromPy so that the error can name the Python type the caller passed, for example
// "data must be a dict, not list".
void requireDict(py::handle data) {
    if (!PyDict_Check(data.ptr()))
        throw py::type_error("data must be a dict, not " + typeNameOf(data));
}

// One template serves both direction classes. The names a and b are used twice, as constructor
// keywords and as read-only properties, so the two cannot drift apart. Length, iteration and
// indexing make a record behave like a pair, which allows "theta, phi = angle". With no setters
// the fields stay fixed from Python, which is what makes the hash usable for dict keys.
template <class A>
void bindAngle(py::module_& m, const char* name, const char* a, const char* b, const char* doc) {
    py::class_<A, qrn::Object, std::shared_ptr<A>> cls(m, name, doc);
    cls.def(py::init([](py::object x, py::object y) {
                return std::make_shared<A>(fromPy(x), fromPy(y));
            }),
            py::arg(a), py::arg(b))
        .def_property_readonly(a, [](const A& r) { return toPy(r.first()); })
        .def_property_readonly(b, [](const A& r) { return toPy(r.second()); })
        .def("__repr__", &A::repr)
        .def("__len__", [](const A&) { return 2; })
        .def("__iter__",
             [](const A& r) { return py::iter(py::make_tuple(toPy(r.first()), toPy(r.second()))); })
        .def("__getitem__",
             [](const A& r, py::object i) -> py::object {
                 // Leaving the index to a real tuple gives Python's own rules: -1 is the second
                 // field, 2 raises IndexError and a slice returns a tuple.
                 return py::make_tuple(toPy(r.first()), toPy(r.second()))[i];
             })
        .def("__eq__",
             [](const A& r, py::object other) -> py::object {
                 // NotImplemented, unlike False, lets Python ask the other operand too. If that
                 // one declines as well, the comparison ends as False, so a ThetaPhiAngle equals
                 // neither a plain tuple nor an AzElAngle with the same numbers.
                 if (!py::isinstance<A>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const A& o = other.cast<const A&>();
                 return py::bool_(r.first() == o.first() && r.second() == o.second());
             })
        .def("__hash__",
             [](const A& r) { return py::hash(py::make_tuple(toPy(r.first()), toPy(r.second()))); })
        .def("__reduce__", [](py::object self) {
            // Taking the type from self, not from A, lets an instance of a Python subclass
            // unpickle as that subclass. It is rebuilt by calling the class with the two fields,
            // so such a subclass must keep a two-argument constructor.
            const A& r = self.cast<const A&>();
            return py::make_tuple(py::type::of(self),
                                  py::make_tuple(toPy(r.first()), toPy(r.second())));
        });
    cls.attr("__module__") = kPublic;
}

// A record class of ours as a manager's record kind; None for none.
const PatternKind* kindArg(py::handle v, const char* what) {
    // A manager may be made without a record kind; the null pointer stands for that.
    if (v.is_none()) return nullptr;
    // This is an identity test on the class object, so a Python subclass of a pattern is refused
    // too.
    if (v.is(py::type::of<WavixDuoFBSPattern>())) return &WavixDuoFBSPattern::kind();
    if (v.is(py::type::of<WavixDuoTDBSPattern>())) return &WavixDuoTDBSPattern::kind();
    throw py::type_error(std::string(what) +
                         " must be WavixDuoFBSPattern, WavixDuoTDBSPattern or None, not " +
                         py::repr(v).cast<std::string>());
}

// The inverse of kindArg. It compares addresses, so it relies on kind() returning the same object
// at each call.
py::object kindObject(const PatternKind* k) {
    if (!k) return py::none();
    if (k == &WavixDuoFBSPattern::kind()) return py::type::of<WavixDuoFBSPattern>();
    // Any other non-null kind is reported as the TDBS class; a new kind needs its own test here
    // and in kindArg.
    return py::type::of<WavixDuoTDBSPattern>();
}

// BasePattern has to be registered first, since pybind11 refuses a derived class whose base it
// does not know yet. Each concrete record then replaces the two failing factories with its own.
void bindRecords(py::module_& m) {
    py::class_<BasePattern, qrn::Object, std::shared_ptr<BasePattern>> base(
        m, "BasePattern", "Protocol for all Beam structures");
    base.def("update_element", [](BasePattern& p, py::args a,
                                  py::kwargs kw) { p.updateElement(argsOf(a), kwargsOf(kw)); })
        .def("serialize", [](const BasePattern& p) { return toPy(p.serialize()); })
        .def("validate", &BasePattern::validate);
    // The base's factories only fail, as an abstract method's body does.
    for (const char* name : {"from_dict", "create"})
        base.attr(name) =
            py::module_::import("builtins")
                .attr("classmethod")(py::cpp_function([](py::object, py::object) -> py::object {
                    // The Python error is set by hand and error_already_set carries it out, so the
                    // caller sees a true NotImplementedError. The two parameters are the class,
                    // supplied by classmethod, and the factory's single argument.
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                }));
    base.attr("__module__") = kModels;

    // Holds both angle forms as optional fields beside the mode. The setters apply the same
    // conversions as the constructor, so a field cannot get a type through assignment that
    // construction would refuse.
    py::class_<WavixDuoFBSPattern, BasePattern, std::shared_ptr<WavixDuoFBSPattern>> fbs(
        m, "WavixDuoFBSPattern", "A single Config for WavixDuo (2 Polarizations)");
    fbs.def(py::init(
                [](py::object id, py::object mode, py::object freq, py::object tp, py::object ae) {
                    // Converted in a statement of its own because C++ leaves the order of call
                    // arguments open; a bad mode is thus reported before any other argument is
                    // looked at.
                    BeamMode bm = beamModeArg(mode);
                    return std::make_shared<WavixDuoFBSPattern>(
                        fromPy(id), bm, fromPy(freq), angleArg<ThetaPhiAngle>(tp, "theta_phi_deg"),
                        angleArg<AzElAngle>(ae, "az_el_deg"));
                }),
            py::arg("config_id"), py::arg("mode"), py::arg("freq"),
            py::arg("theta_phi_deg") = py::none(), py::arg("az_el_deg") = py::none())
        .def_property(
            "config_id", [](const WavixDuoFBSPattern& p) { return toPy(p.configId()); },
            [](WavixDuoFBSPattern& p, py::object v) { p.setConfigId(fromPy(v)); })
        .def_property(
            "mode", [](const WavixDuoFBSPattern& p) { return beamModeMember(p.mode()); },
            [](WavixDuoFBSPattern& p, py::object v) { p.setMode(beamModeArg(v)); })
        .def_property(
            "freq", [](const WavixDuoFBSPattern& p) { return toPy(p.freq()); },
            [](WavixDuoFBSPattern& p, py::object v) { p.setFreq(fromPy(v)); })
        .def_property(
            "theta_phi_deg", [](const WavixDuoFBSPattern& p) { return angleObject(p.thetaPhi()); },
            [](WavixDuoFBSPattern& p, py::object v) {
                // Assigning None clears the angle, as angleArg then gives a null pointer.
                p.setThetaPhi(angleArg<ThetaPhiAngle>(v, "theta_phi_deg"));
            })
        .def_property(
            "az_el_deg", [](const WavixDuoFBSPattern& p) { return angleObject(p.azEl()); },
            [](WavixDuoFBSPattern& p, py::object v) {
                p.setAzEl(angleArg<AzElAngle>(v, "az_el_deg"));
            })
        .def("__repr__", &WavixDuoFBSPattern::repr)
        .def("__eq__",
             [](const WavixDuoFBSPattern& p, py::object other) -> py::object {
                 // As for the angle records, a foreign type gets NotImplemented, so Python may
                 // still try the other operand's comparison.
                 if (!py::isinstance<WavixDuoFBSPattern>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto& o = other.cast<const WavixDuoFBSPattern&>();
                 // Angles are compared by content, not by pointer. Two missing angles are equal,
                 // one missing and one present are not, and two separate objects holding 10 and 20
                 // are equal.
                 auto same = [](const auto& a, const auto& b) {
                     return (!a && !b) ||
                            (a && b && a->first() == b->first() && a->second() == b->second());
                 };
                 return py::bool_(p.configId() == o.configId() && p.mode() == o.mode() &&
                                  p.freq() == o.freq() && same(p.thetaPhi(), o.thetaPhi()) &&
                                  same(p.azEl(), o.azEl()));
             })
        .def(py::pickle(
            [](py::object self) {
                // The state tuple follows the constructor's order, and the restoring function
                // below reads it by position. Reordering or adding a field means changing both
                // sides and the length check.
                const auto& p = self.cast<const WavixDuoFBSPattern&>();
                return py::make_tuple(toPy(p.configId()), beamModeMember(p.mode()), toPy(p.freq()),
                                      angleObject(p.thetaPhi()), angleObject(p.azEl()));
            },
            [](py::tuple t) {
                // The length is checked before the tuple is indexed. The fields then pass through
                // the same mode and angle checks as in the constructor.
                if (py::len(t) != 5)
                    throw py::value_error("a WavixDuoFBSPattern state has 5 fields");
                return std::make_shared<WavixDuoFBSPattern>(
                    fromPy(t[0]), beamModeArg(t[1]), fromPy(t[2]),
                    angleArg<ThetaPhiAngle>(t[3], "theta_phi_deg"),
                    angleArg<AzElAngle>(t[4], "az_el_deg"));
            }));
    // Equality depends on fields that can be reassigned, so a hash made from them could change
    // while the record sits in a dict or set. With None here, hash() raises TypeError.
    fbs.attr("__hash__") = py::none();
    // Built with Python's own classmethod because pybind11's def_static would not pass the class.
    // The class argument is ignored, so a call through a Python subclass still goes to the C++
    // factory.
    fbs.attr("create") =
        py::module_::import("builtins")
            .attr("classmethod")(py::cpp_function(
                [](py::object, py::object id) { return WavixDuoFBSPattern::create(fromPy(id)); },
                py::arg("cls"), py::arg("config_id")));
    // Same wrapping as create, hiding the base's failing from_dict.
    fbs.attr("from_dict") = py::module_::import("builtins")
                                .attr("classmethod")(py::cpp_function(
                                    [](py::object, py::object data) {
                                        return WavixDuoFBSPattern::fromDict(fromPy(data));
                                    },
                                    py::arg("cls"), py::arg("data")));
    fbs.attr("__module__") = kModels;

    // The gain beam's record. Unlike the angle beam's it has no mode field: the manager keeps
    // these records in one table per RF mode, so the mode belongs to the table and not to the
    // record.
    py::class_<WavixDuoTDBSPattern, BasePattern, std::shared_ptr<WavixDuoTDBSPattern>> tdbs(
        m, "WavixDuoTDBSPattern", "A single TDBS for WavixDuo (2 Polarizations)");
    // Only the id is required. The defaults are plain scalars, 0, True and 0, and the arguments
    // reach the record through fromPy without a type check here.
    tdbs.def(py::init([](py::object id, py::object com, py::object enable, py::object ele) {
                 return std::make_shared<WavixDuoTDBSPattern>(fromPy(id), fromPy(com),
                                                              fromPy(enable), fromPy(ele));
             }),
             py::arg("config_id"), py::arg("com_gain_db") = 0, py::arg("enable") = true,
             py::arg("ele_gain_db") = 0)
        .def_property(
            "config_id", [](const WavixDuoTDBSPattern& p) { return toPy(p.configId()); },
            [](WavixDuoTDBSPattern& p, py::object v) { p.setConfigId(fromPy(v)); })
        .def_property(
            "com_gain_db", [](const WavixDuoTDBSPattern& p) { return readOnlyCopy(p.comGainDb()); },
            [](WavixDuoTDBSPattern& p, py::object v) { p.setComGainDb(fromPy(v)); })
        .def_property(
            "enable", [](const WavixDuoTDBSPattern& p) { return readOnlyCopy(p.enable()); },
            [](WavixDuoTDBSPattern& p, py::object v) { p.setEnable(fromPy(v)); })
        .def_property(
            "ele_gain_db", [](const WavixDuoTDBSPattern& p) { return readOnlyCopy(p.eleGainDb()); },
            [](WavixDuoTDBSPattern& p, py::object v) { p.setEleGainDb(fromPy(v)); })
        .def("__repr__", &WavixDuoTDBSPattern::repr)
        .def("__eq__",
             [](const WavixDuoTDBSPattern& p, py::object other) -> py::object {
                 if (!py::isinstance<WavixDuoTDBSPattern>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto& o = other.cast<const WavixDuoTDBSPattern&>();
                 // All four fields count, the id included, so two records with the same gains but
                 // different ids are unequal.
                 return py::bool_(p.configId() == o.configId() && p.comGainDb() == o.comGainDb() &&
                                  p.enable() == o.enable() && p.eleGainDb() == o.eleGainDb());
             })
        .def(py::pickle(
            [](const WavixDuoTDBSPattern& p) {
                // The order matches the constructor: id, common gain, enable, element gain. The
                // restoring function relies on these positions.
                return py::make_tuple(toPy(p.configId()), toPy(p.comGainDb()), toPy(p.enable()),
                                      toPy(p.eleGainDb()));
            },
            [](py::tuple t) {
                // A state of another length is refused with ValueError before any field is read.
                if (py::len(t) != 4)
                    throw py::value_error("a WavixDuoTDBSPattern state has 4 fields");
                return std::make_shared<WavixDuoTDBSPattern>(fromPy(t[0]), fromPy(t[1]),
                                                             fromPy(t[2]), fromPy(t[3]));
            }));
    // Unhashable for the same reason as the angle beam's record: its compared fields can be
    // assigned.
    tdbs.attr("__hash__") = py::none();
    tdbs.attr("create") =
        py::module_::import("builtins")
            .attr("classmethod")(py::cpp_function(
                [](py::object, py::object id) { return WavixDuoTDBSPattern::create(fromPy(id)); },
                py::arg("cls"), py::arg("config_id")));
    tdbs.attr("from_dict") = py::module_::import("builtins")
                                 .attr("classmethod")(py::cpp_function(
                                     [](py::object, py::object data) {
                                         return WavixDuoTDBSPattern::fromDict(fromPy(data));
                                     },
                                     py::arg("cls"), py::arg("data")));
    tdbs.attr("__module__") = kModels;
}

// BeamSetManager is bound before the box's own manager, which names it as a base. The methods
// convert ids, modes and data with fromPy and leave their checking to the C++ manager; only the
// dict test for the deserialisers is made here.
void bindManagers(py::module_& m) {
    py::class_<BeamSetManager, qrn::Object, std::shared_ptr<BeamSetManager>> cls(
        m, "BeamSetManager",
        "Keeps a device's fast-beam angle and gain entries in memory and hands out the stored "
        "records.");
    cls.def(py::init([](py::object fbsCnt, py::object tdbsCnt, py::object fbs, py::object tdbs,
                        py::object web) {
                // Each count must be usable as an index, either kind may be None, and the web flag
                // takes any object by its truth value.
                return std::make_shared<BeamSetManager>(
                    countArg(fbsCnt, "max_fbs_beam_cnt"), countArg(tdbsCnt, "max_tdbs_beam_cnt"),
                    kindArg(fbs, "fbs_pattern"), kindArg(tdbs, "tdbs_pattern"), truthy(web));
            }),
            py::arg("max_fbs_beam_cnt"), py::arg("max_tdbs_beam_cnt"),
            py::arg("fbs_pattern") = py::none(), py::arg("tdbs_pattern") = py::none(),
            py::arg("is_web_mode") = false)
        .def(
            "_initialize_beam_table",
            [](BeamSetManager& mgr, py::iterable modes) {
                // The whole iterable is converted before the manager is called, so a bad mode in
                // third place raises while the tables are still untouched.
                std::vector<qrn::RFMode> list;
                for (auto mode : modes) list.push_back(BeamSetManager::modeOf(fromPy(mode)));
                mgr.initializeBeamTable(list);
            },
            py::arg("mode_list"))
        .def(
            "getFBSBeamPattern",
            [](BeamSetManager& mgr, py::object id) { return mgr.getFBSBeamPattern(fromPy(id)); },
            py::arg("fbs_id"))
        .def(
            "setFBSBeamPattern",
            [](BeamSetManager& mgr, py::object id, py::kwargs kw) {
                // Every keyword besides fbs_id lands in kw and is passed on by name, so this layer
                // needs no change when a record gains a field.
                return mgr.setFBSBeamPattern(fromPy(id), kwargsOf(kw));
            },
            py::arg("fbs_id"))
        .def(
            "getTDBSBeamPattern",
            [](BeamSetManager& mgr, py::object mode, py::object id) {
                return mgr.getTDBSBeamPattern(fromPy(mode), fromPy(id));
            },
            py::arg("mode"), py::arg("tdbs_id"))
        .def(
            "setTDBSBeamPattern",
            [](BeamSetManager& mgr, py::object mode, py::object id, py::kwargs kw) {
                return mgr.setTDBSBeamPattern(fromPy(mode), fromPy(id), kwargsOf(kw));
            },
            py::arg("mode"), py::arg("tdbs_id"))
        .def(
            "serializeFBS",
            [](BeamSetManager& mgr, py::object id) { return mgr.serializeFBS(fromPy(id)); },
            py::arg("fbs_id"))
        .def(
            "deserializeFBS",
            [](BeamSetManager& mgr, py::object id, py::object data) {
                // Tested ahead of the id's conversion, so bad data is reported first.
                requireDict(data);
                return mgr.deserializeFBS(fromPy(id), fromPy(data));
            },
            py::arg("fbs_id"), py::arg("data"))
        .def(
            "serializeTDBS",
            [](BeamSetManager& mgr, py::object mode, py::object id) {
                return mgr.serializeTDBS(fromPy(mode), fromPy(id));
            },
            py::arg("mode"), py::arg("tdbs_id"))
        .def(
            "deserializeTDBS",
            [](BeamSetManager& mgr, py::object mode, py::object id, py::object data) {
                requireDict(data);
                return mgr.deserializeTDBS(fromPy(mode), fromPy(id), fromPy(data));
            },
            py::arg("mode"), py::arg("tdbs_id"), py::arg("data"))
        .def_property_readonly(
            "_logger",
            [](const BeamSetManager& mgr) {
                // Looks up the Python logger that bears the C++ logger's name, so handlers and
                // levels set through the logging module are the ones seen here.
                return py::module_::import("logging").attr("getLogger")(mgr.logger().name());
            })
        .def_property_readonly("_max_fbs_beam_cnt", &BeamSetManager::maxFbsBeamCnt)
        .def_property_readonly("_max_tdbs_beam_cnt", &BeamSetManager::maxTdbsBeamCnt)
        .def_property_readonly("_fbs_pattern",
                               [](const BeamSetManager& mgr) { return kindObject(mgr.fbsKind()); })
        .def_property_readonly("_tdbs_pattern",
                               [](const BeamSetManager& mgr) { return kindObject(mgr.tdbsKind()); })
        .def_property_readonly("_is_web_mode", &BeamSetManager::isWebMode)
        .def_property_readonly(
            "_fbs_beam_table",
            [](const BeamSetManager& mgr) { return readOnlyCopy(tableDict(mgr.fbsTable())); })
        .def_property_readonly("_tdbs_beam_table", [](const BeamSetManager& mgr) {
            // One level deeper than the FBS table: RF mode, then beam id, then record. The dicts
            // are rebuilt at each read, so a result kept by the caller does not show entries added
            // later.
            py::dict d;
            for (const auto& [mode, t] : mgr.tdbsTables()) d[toPy(Value(mode))] = tableDict(t);
            return readOnlyCopy(d);
        });
    cls.attr("__module__") = kMgrModule;

    py::class_<WavixDuoBeamSetManager, BeamSetManager, std::shared_ptr<WavixDuoBeamSetManager>> duo(
        m, "WavixDuoBeamSetManager",
        "The dual-polarisation box's manager: 512 angle beams, 64 gain beams per RF mode.");
    // Only the web flag is open to the caller; beam counts and record kinds are fixed by the C++
    // class.
    duo.def(py::init([](py::object web) {
                return std::make_shared<WavixDuoBeamSetManager>(truthy(web));
            }),
            py::arg("is_web_mode") = false)
        .def_property_readonly("_MODE_LIST", [](const WavixDuoBeamSetManager& mgr) {
            py::list l;
            for (qrn::RFMode mode : mgr.modeList()) l.append(toPy(Value(mode)));
            return readOnlyCopy(l);
        });
    duo.attr("__module__") = kMgrModule;
}

// The mixin's part of a driver class written in Python (`class My(Device,
// FastBeamSequencer)`): the abstract operations are the Python class's own methods, and
// the Device is the other part of the same Python object.
class PySequencer : public FastBeamSequencer {
  public:
    // Set by each mixin operation called from Python, before the GIL is released.
    qrn::devices::Device* device = nullptr;

    // May be reached while runMixinOp has released the GIL, so it is taken again around the call.
    // The cast also stays inside, because it reads the Python result and throws if that is not a
    // BeamSetManager.
    std::shared_ptr<BeamSetManager> createBeamPatternMgr() override {
        return underGil([&] {
            return pyMethod("_create_beam_pattern_mgr", {}).cast<std::shared_ptr<BeamSetManager>>();
        });
    }
    // This and the four operations after it share one path: the arguments go in declared order to
    // record, which calls the Python method of the same name. The strings must match the Python
    // method names exactly, since the lookup is made at run time.
    qrn::RetType getFastBeamGain(const Value& rfMode, const Value& beamId) override {
        return record("getFastBeamGain", {rfMode, beamId});
    }
    qrn::RetType getFastBeamPattern(const Value& beamId) override {
        return record("getFastBeamPattern", {beamId});
    }
    qrn::RetType setFastBeamGain(const Value& rfMode, const Value& beamId, const Value& enable,
                                 const Value& comGain, const Value& eleGain) override {
        return record("setFastBeamGain", {rfMode, beamId, enable, comGain, eleGain});
    }
    qrn::RetType setFastBeamPatternThetaPhi(const Value& beamId, const Value& rfFreq,
                                            const Value& theta, const Value& phi) override {
        return record("setFastBeamPatternThetaPhi", {beamId, rfFreq, theta, phi});
    }
    qrn::RetType setFastBeamPatternAzEl(const Value& beamId, const Value& rfFreq,
                                        const Value& azimuth, const Value& elevation) override {
        return record("setFastBeamPatternAzEl", {beamId, rfFreq, azimuth, elevation});
    }

  protected:
    // The pointer is null until runMixinOp has stored the Device part, so an operation that needs
    // the device earlier than that ends in a TypeError.
    qrn::devices::Device& sequencerDevice() override {
        if (!device)
            qrn::raise(qrn::Error::Kind::TypeError, "FastBeamSequencer is used without a Device");
        return *device;
    }

  private:
    // The Python class's own method `name` called with `args` (GIL held); a name the class
    // does not define is the abstract operation: NotImplementedError.
    py::object pyMethod(const char* name, const std::vector<Value>& args) {
        // The lookup gives nothing if the class only has the bound C++ method, or if the Python
        // override itself is the caller, as with super(). Both cases therefore end in
        // NotImplementedError and not in endless recursion.
        py::function f = py::get_override(static_cast<const FastBeamSequencer*>(this), name);
        if (!f) {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        }
        // The arguments are converted here, under the GIL, and passed by position, so the Python
        // override may name its parameters freely.
        py::tuple a(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) a[i] = toPy(args[i]);
        return callPython(f, a);
    }
    // Calls the Python method and insists on a RetType. An override that forgets its return
    // statement gives None and raises a TypeError naming the method. The record is resolved before
    // underGil ends, while Python objects may still be used.
    qrn::RetType record(const char* name, const std::vector<Value>& args) {
        return underGil([&] {
            py::object r = pyMethod(name, args);
            if (!py::isinstance<qrn::RetType>(r))
                throw py::type_error(std::string(name) + "() must answer with a RetType");
            return resolvedRecord(r);
        });
    }
};

// Runs one of the mixin's own operations for a Python driver: its Device part found, the
// GIL released for the exchanges (as for every device operation).
template <class F>
py::object runMixinOp(py::object self, F&& op) {
    // Checked before the casts below so that a mixin used without a Device gives a message with
    // the type's name.
    if (!py::isinstance<qrn::devices::Device>(self))
        throw py::type_error("FastBeamSequencer operations run on a Device, not " +
                             typeNameOf(self));
    // The two references are different C++ parts of the same Python object, which self keeps alive
    // for the whole call.
    auto& seq = self.cast<FastBeamSequencer&>();
    auto& dev = self.cast<qrn::devices::Device&>();
    // Only a driver written in Python has the PySequencer alias. For a C++ driver such as WavixDuo
    // the cast gives null and nothing is stored.
    if (auto* alias = dynamic_cast<PySequencer*>(&seq)) alias->device = &dev;
    // The refusal record is returned before the GIL is released and before the operation starts,
    // so a refused call has no effect on the sequencer.
    if (auto refused = dev.refusedInsideExchange()) return py::cast(*refused);
    qrn::RetType r;
    {
        // Guards end in reverse order, so the snapshot is both taken and dropped with the GIL
        // held. The block ends before the result is cast, because py::cast needs the GIL again.
        qrn::LogLevelSnapshot levels;
        GilRelease release;
        r = op(seq);
    }
    return py::cast(std::move(r));
}

void bindSequencer(py::module_& m) {
    // init_alias builds a PySequencer even for the class itself, so calls from C++ can always
    // reach methods defined in Python. BeamSetManager should be bound by now, so that the
    // signatures pybind11 writes show its Python name.
    py::class_<FastBeamSequencer, PySequencer, std::shared_ptr<FastBeamSequencer>> cls(
        m, "FastBeamSequencer", "Abstract base class for managing fast beam operations.");
    // The mixin has no state to give: a Python driver calls this beside Device.__init__.
    cls.def(py::init_alias<>())
        // The mixin's operations for driver classes written in Python (a C++ driver has
        // them in its own operation list); the module adds them to each Python subclass.
        .def_static(
            "_mixin_setFastParallelMode",
            [](py::object self, py::object on, py::object mode) {
                // Both arguments become C++ values before runMixinOp, because the lambda runs
                // without the GIL. Capturing them by reference is fine: the call finishes before
                // they go out of scope.
                const bool enable = truthy(on);
                const Value fbsMode = fromPy(mode);
                return runMixinOp(self, [&](FastBeamSequencer& s) {
                    return s.setFastParallelMode(enable, fbsMode);
                });
            },
            py::arg("self"), py::arg("toEnable"), py::arg("fbs_mode"));
    using Op = qrn::RetType (*)(FastBeamSequencer&);
    // These operations take no arguments, so captureless lambdas fit into plain function pointers
    // and one loop can bind them all.
    const std::pair<const char*, Op> plain[] = {
        {"_mixin_getFastParallelMode",
         [](FastBeamSequencer& s) { return s.getFastParallelMode(); }},
        {"_mixin_eraseFastBeamConfig",
         [](FastBeamSequencer& s) { return s.eraseFastBeamConfig(); }},
        // The mixin's own body: a Python override is the class's method itself.
        {"_mixin_syncFastBeamConfig",
         [](FastBeamSequencer& s) { return s.FastBeamSequencer::syncFastBeamConfig(); }},
    };
    for (const auto& entry : plain) {
        // Copied out of the array because the bound lambda outlives it; a reference to entry would
        // dangle once bindSequencer returns.
        const Op fn = entry.second;
        cls.def_static(
            entry.first, [fn](py::object self) { return runMixinOp(self, fn); }, py::arg("self"));
    }
    cls.def_property_readonly("beam_pattern_mgr", &FastBeamSequencer::beamPatternMgr)
        .def_property(
            "_beam_pattern_mgr",
            [](const FastBeamSequencer& s) -> py::object {
                // Reports only a manager that has been made already, and None before that.
                if (!s.madeBeamPatternMgr()) return py::none();
                return py::cast(s.madeBeamPatternMgr());
            },
            [](FastBeamSequencer& s, py::object v) {
                // Assigning None drops the stored manager; any object other than a BeamSetManager
                // raises TypeError and leaves the old one in place.
                if (!v.is_none() && !py::isinstance<BeamSetManager>(v))
                    throw py::type_error(
                        "_beam_pattern_mgr must be a BeamSetManager or None, not " + typeNameOf(v));
                s.setMadeBeamPatternMgr(v.is_none() ? nullptr
                                                    : v.cast<std::shared_ptr<BeamSetManager>>());
            })
        .def_property(
            "external_control_enabled", &FastBeamSequencer::externalControlEnabled,
            [](FastBeamSequencer& s, py::object v) { s.setExternalControlEnabled(truthy(v)); })
        .def("_create_beam_pattern_mgr", &FastBeamSequencer::createBeamPatternMgr,
             "Create the device-specific BeamSetManager instance.")
        .def(
            "_fbs_cmd_dict",
            [](const FastBeamSequencer&) {
                // Maps each command name to a tuple of command and response. The dict is new at
                // each call, so edits to it do not reach the C++ table.
                py::dict d;
                for (const auto& [name, e] : fbsCmdDict())
                    d[py::str(name)] = py::make_tuple(toPy(e.command), py::cast(e.rsp));
                return d;
            },
            "Return the command list for the fast beam manager.");
    cls.attr("__module__") = kSeqModule;

    // The bracket for Python operations (the module's _require_beam_pattern_setup keeps
    // the wrapped function's name, text and signature around it).
    m.def(
        "_fbs_storage_bracket",
        [](py::object device, py::function work) -> py::object {
            if (!py::isinstance<qrn::devices::Device>(device))
                throw py::type_error("the storage bracket runs on a Device, not " +
                                     typeNameOf(device));
            auto& dev = device.cast<qrn::devices::Device&>();
            // Leaves before work is called, so a refused device runs none of the wrapped Python
            // operation.
            if (auto refused = dev.refusedInsideExchange()) return py::cast(*refused);
            // Declared outside the block so that it outlives the guards: it is filled under the
            // GIL inside work and is returned or dropped after the GIL is back.
            py::object result;
            std::optional<qrn::RetType> failed;
            {
                // The order matters. The device is held only after the GIL is released, so waiting
                // for it does not block other Python threads, including one that holds the device
                // and needs the GIL to finish. On the way out the device is let go before the GIL
                // is taken again.
                qrn::LogLevelSnapshot levels;
                GilRelease release;
                auto held = dev.holdDevice();
                // The bracket itself runs without the GIL, which is taken only for the call of
                // work.
                failed = storageBracket(dev, [&] { underGil([&] { result = callPy(work); }); });
            }
            // A record from the bracket takes the place of whatever work returned, so a caller
            // must be ready for either.
            if (failed) return py::cast(*failed);
            return result;
        },
        py::arg("device"), py::arg("work"));
}

void bindLimits(py::module_& m) {
    using namespace limits;
    // The values are converted once at import. Assigning to one of these names in Python changes
    // the module attribute, not the C++ limit.
    m.attr("WAVIXDUO_RF_FREQ_MIN_KHZ") = kRfFreqMinKHz;
    m.attr("WAVIXDUO_RF_FREQ_MAX_KHZ") = kRfFreqMaxKHz;
    m.attr("WAVIXDUO_AZ_MAX_DEG") = kAzMaxDeg;
    m.attr("WAVIXDUO_EL_MAX_DEG") = kElMaxDeg;
    m.attr("WAVIXDUO_THETA_MAX_DEG") = kThetaMaxDeg;
    m.attr("PHI_MAX_DEG") = kPhiMaxDeg;
    // Each range becomes a (min, max) tuple, lower bound first.
    auto pair = [](GainRange r) { return py::make_tuple(r.min, r.max); };
    m.attr("WAVIXDUO_COM_GAIN_MIN_MAX_DB") = pair(kComGainDb);
    m.attr("WAVIXDUO_ELE_GAIN_MIN_MAX_DB") = pair(kEleGainDb);
    m.attr("WAVIXDUO_RESTRICTED_COM_ELE_GAIN_MIN_MAX_DB") = pair(kRestrictedComEleGainDb);
}

}  // namespace

// The order follows the dependencies: the managers come after the pattern classes they store, and
// the sequencer after the managers it hands out. A class bound too late would appear under its C++
// name in the generated signatures.
void bindFastBeam(py::module_& m, py::module_&) {
    registerEnum(m, qrn::enumInfoOf(qrn::FBSMode{}));
    registerEnum(m, beamModeInfo());
    registerEnum(m, enumInfoOf(StartEnd{}));
    bindAngle<ThetaPhiAngle>(m, "ThetaPhiAngle", "theta", "phi",
                             "A direction as theta and phi, in degrees.");
    bindAngle<AzElAngle>(m, "AzElAngle", "azimuth", "elevation",
                         "A direction as azimuth and elevation, in degrees.");
    bindRecords(m);
    bindManagers(m);
    bindSequencer(m);
    bindLimits(m);
}

}  // namespace qrnpy

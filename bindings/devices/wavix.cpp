// qrncore.vkldev.DevWavix: the beamformer-box driver class and its enumerations. The
// operations are reached by name through Device.__getattr__; this unit binds the class,
// its construction and its attributes.
#include "devices/wavix/wavix.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "devices/base.h"
#include "devices/wavix/editions.h"
#include "devices/wavix/register.h"
#include "ints.h"
#include "tables/aakit_table.h"
#include "tables/beam_table.h"
#include "tables/calibration_manager.h"

namespace qrnpy {

namespace {

using qrn::devices::Wavix;
// Python subclasses supply the hooks of their editions (the default kit of a
// multi-polarisation box, the slot mask of a slot edition); C++ callers reach them.
class PyWavix : public PyDeviceT<Wavix> {
  public:
    using PyDeviceT<Wavix>::PyDeviceT;
    qrn::RetType constructDefaultAAKit() override {
        QRN_OVERRIDE_NAME(qrn::RetType, Wavix, "_constructDefaultAAKit", constructDefaultAAKit, );
    }
    qrn::Value convertDictToList(const qrn::Value& slots) override {
        auto converted = underGil([&]() -> std::optional<qrn::Value> {
            py::function f =
                py::get_override(static_cast<const Wavix*>(this), "_convertDictToList");
            if (f) return fromPy(callPy(f, toPy(slots)));
            return std::nullopt;
        });
        return converted ? std::move(*converted) : Wavix::convertDictToList(slots);
    }
};

// A table manager the driver holds, as the host sees it: the very manager object. Only
// our own class is taken, since the core would drop the Python part of a subclass.
template <class T>
std::shared_ptr<T> managerArg(py::handle v, const char* attr) {
    if (v.is_none()) return nullptr;
    py::handle own = py::type::of<T>();
    if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject*>(own.ptr()))
        throw py::type_error(std::string(attr) + " must be " +
                             own.attr("__name__").cast<std::string>() + " or None, not " +
                             py::type::handle_of(v).attr("__name__").cast<std::string>());
    return v.cast<std::shared_ptr<T>>();
}

// An edition class: positional-only construction that sets the edition's values, then asks
// the firmware and logs under the most derived class's name (a Python subclass too).
template <class C, class Base>
void bindEdition(py::module_& m, const char* name, const char* module, const char* doc) {
    using Cls = py::class_<C, Base, std::shared_ptr<C>>;
    Cls cls(m, name, py::dynamic_attr(), doc);
    cls.def(
        "__init__",
        [](py::detail::value_and_holder& vh, py::object sn, py::object address, py::object devtype,
           py::object connection) {
            int64_t type = constructorType(devtype);
            auto d = std::make_shared<C>(requireText(sn, "sn"), requireText(address, "address"),
                                         type, connectionOf(connection));
            std::string cls = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(vh.inst)))
                                  .attr("__name__")
                                  .cast<std::string>();
            {
                GilRelease release;
                d->finishConstruction(cls);
            }
            py::detail::initimpl::construct<Cls>(vh, std::move(d), false);
        },
        py::detail::is_new_style_constructor(), py::arg("sn"), py::arg("address"),
        py::arg("devtype"), py::arg("connection"), py::pos_only());
    cls.def(devicePickle<C>(
        [](qrn::devices::DeviceFields f) { return std::make_shared<C>(std::move(f)); }));
    cls.attr("__module__") = module;
}

// `value` with its lists and maps made read-only.
py::object readOnly(py::object value) {
    if (!PyList_Check(value.ptr()) && !PyDict_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return value;
    return readOnlyCopy(std::move(value));
}

}  // namespace

void bindWavix(py::module_& m, py::module_&) {
    qrn::devices::registerWavixFamily();
    registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::ICMode{}));
    registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::TCField{}));
    py::object chField = registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::ChField{}));
    // A channel field prints as its bare name: the stores are keyed by that text.
    py::setattr(chField, "__str__",
                py::cpp_function([](py::object self) { return self.attr("name"); },
                                 py::is_method(chField)));

    py::class_<Wavix, qrn::devices::Device, PyWavix, std::shared_ptr<Wavix>> cls(
        m, "Wavix", py::dynamic_attr(),
        "Wavix class for Beamforming series devices, inherits from Device.");
    cls.def(
        py::init([](py::object sn, py::object address, py::object devtype, py::object connection) {
            int64_t type = constructorType(devtype);
            auto d =
                std::make_shared<PyWavix>(requireText(sn, "sn"), requireText(address, "address"),
                                          type, connectionOf(connection));
            {
                GilRelease release;
                d->queryFirmware();
            }
            return d;
        }),
        py::arg("sn"), py::arg("address"), py::arg("devtype"), py::arg("connection"),
        py::pos_only());
#define QRN_RW(pyname, member) defField(cls, pyname, &Wavix::member)
    // Lists and maps read as read-only copies: a change in place would be lost, so it
    // raises; assigning a whole new value is how they change.
#define QRN_LIST(pyname, member)                                             \
    cls.def_property(                                                        \
        pyname, [](const Wavix& w) { return readOnly(py::cast(w.member)); }, \
        [](Wavix& w, const std::vector<IntArg>& v) {                         \
            decltype(Wavix::member) items;                                   \
            for (const auto& i : v) items.push_back(int64Of(i.v, pyname));   \
            w.member = std::move(items);                                     \
        })
    QRN_RW("_num_board", numBoard);
    QRN_RW("_num_ic_per_board", numIcPerBoard);
    QRN_RW("_num_channel_per_ic", numChannelPerIc);
    QRN_RW("_num_channel_per_row", numChannelPerRow);
    QRN_RW("_num_polarization", numPolarization);
    QRN_RW("_beam_storage_limit", beamStorageLimit);
    QRN_RW("_beam_saving_count", beamSavingCount);
    QRN_LIST("_ic_order", icOrder);
    QRN_LIST("_chain_ic_map", chainIcMap);
    QRN_RW("_pre_load_table", preLoadTable);
    QRN_RW("_load_beam_table", loadBeamTable);
    QRN_RW("_is_custom_calibration", isCustomCalibration);
#undef QRN_RW
#undef QRN_LIST
#define QRN_VALUE(pyname, member)                                        \
    cls.def_property(                                                    \
        pyname, [](const Wavix& w) { return readOnly(toPy(w.member)); }, \
        [](Wavix& w, py::handle v) { w.member = fromPy(v); })
    QRN_VALUE("_freq", freq);
    QRN_VALUE("_aakit_name", aakitName);
    QRN_VALUE("_rf_mode", rfMode);
    QRN_VALUE("_supportDevTypes", supportDevTypes);
    QRN_VALUE("_TC_config_defalut", tcConfigDefault);
    QRN_VALUE("_TC_config", tcConfig);
    QRN_VALUE("_dev_config", devConfig);
    QRN_VALUE("_ui_config", uiConfig);
#undef QRN_VALUE
    cls.def_property(
           "_cali_mgt", [](const Wavix& w) { return w.caliMgt; },
           [](Wavix& w, py::handle v) {
               w.caliMgt = managerArg<qrn::tables::CalibrationTableManager>(v, "_cali_mgt");
           })
        .def_property(
            "_aakit_mgt", [](const Wavix& w) { return w.aakitMgt; },
            [](Wavix& w, py::handle v) {
                w.aakitMgt = managerArg<qrn::tables::AAKitTableManager>(v, "_aakit_mgt");
            })
        .def_property(
            "_beam_mgt",
            [](const Wavix& w) {
                // The manager the driver made is the table module's own class.
                if (auto own = w.nativeBeamManager()) return py::cast(own);
                return toPy(qrn::Value(w.beamMgt));
            },
            [](Wavix& w, py::handle v) {
                // The driver's own manager handed back stays its own, so it keeps pickling
                // as part of the driver's state.
                auto own = w.nativeBeamManager();
                if (own && py::isinstance<qrn::tables::BeamPatternTableManager>(v) &&
                    v.cast<std::shared_ptr<qrn::tables::BeamPatternTableManager>>() == own)
                    return;
                w.beamMgt = connectionOf(v);
            })
        .def(
            "_set_dump_limits",
            [](Wavix& w, double silence, double deadline, IntArg maxBytes) {
                w.dumpLimits = {
                    silence, deadline,
                    static_cast<std::size_t>(intWithin(maxBytes.v, "max_bytes", 0, INT64_MAX))};
            },
            py::arg("silence") = 0.1, py::arg("deadline") = 30.0, py::arg("max_bytes") = 0,
            "Test seam: how long the log export waits and how much it takes.")
        .def(devicePickle<Wavix>(
            [](qrn::devices::DeviceFields f) { return std::make_shared<PyWavix>(std::move(f)); }));
    // The table-manager delegates as the operation list declares them; the Python module
    // turns them into the class's delegate methods.
    py::list delegates;
    for (const auto& g : qrn::devices::wavixMethodTable().delegates())
        delegates.append(py::make_tuple(g.attribute, g.managerClass, py::cast(g.names)));
    cls.attr("_table_delegates") = py::tuple(delegates);
    cls.attr("__module__") = "qrncore.vkldev.DevWavix";

    namespace d = qrn::devices;
    bindEdition<d::WavixFamily, Wavix>(m, "_WavixFamily", "qrncore.vkldev.DevWavix",
                                       "Common base of the box's editions and the board.");
    const char* lite = "qrncore.vkldev.DevWavixLite";
    bindEdition<d::WavixLite, d::WavixFamily>(m, "WavixLite", lite, "Lite beamformer box.");
    bindEdition<d::WavixLite28A, d::WavixLite>(m, "WavixLite28A", lite, "Lite box, 28 GHz.");
    bindEdition<d::WavixLite26A, d::WavixLite>(m, "WavixLite26A", lite, "Lite box, 26 GHz.");
    bindEdition<d::WavixLite39A, d::WavixLite>(m, "WavixLite39A", lite, "Lite box, 39 GHz.");
    const char* one = "qrncore.vkldev.DevWavixOne";
    bindEdition<d::WavixOne, d::WavixFamily>(m, "WavixOne", one, "One beamformer box.");
    bindEdition<d::WavixOne26A, d::WavixOne>(m, "WavixOne26A", one, "One box, 26 GHz.");
    bindEdition<d::WavixOne28A, d::WavixOne>(m, "WavixOne28A", one, "One box, 28 GHz.");
    bindEdition<d::WavixOne39A, d::WavixOne>(m, "WavixOne39A", one, "One box, 39 GHz.");
    const char* board = "qrncore.vkldev.DevTessel";
    bindEdition<d::Tessel, d::WavixFamily>(m, "Tessel", board, "Beamformer board.");
    bindEdition<d::Tessel28A, d::Tessel>(m, "Tessel28A", board, "Board, 28 GHz.");
    bindEdition<d::Tessel26A, d::Tessel>(m, "Tessel26A", board, "Board, 26 GHz.");
    bindEdition<d::Tessel39A, d::Tessel>(m, "Tessel39A", board, "Board, 39 GHz.");
}

}  // namespace qrnpy

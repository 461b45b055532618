#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "gil.h"
#include "py_error.h"

namespace qrnpy {

namespace {

PyObject* typeOf(qrn::Error::Kind kind) {
    using K = qrn::Error::Kind;
    switch (kind) {
        case K::ValueError:
            return PyExc_ValueError;
        case K::TypeError:
            return PyExc_TypeError;
        case K::KeyError:
            return PyExc_KeyError;
        case K::AttributeError:
            return PyExc_AttributeError;
        case K::IndexError:
            return PyExc_IndexError;
        case K::OverflowError:
            return PyExc_OverflowError;
        case K::ZeroDivisionError:
            return PyExc_ZeroDivisionError;
        case K::RecursionError:
            return PyExc_RecursionError;
        case K::OSError:
            return PyExc_OSError;
        case K::RuntimeError:
            return PyExc_RuntimeError;
    }
    return PyExc_RuntimeError;
}

// pybind11's own exception classes, with the Python type each sets.
template <class E>
bool is(const std::exception& e) {
    return dynamic_cast<const E*>(&e) != nullptr;
}
PyObject* typeOf(const py::builtin_exception& e) {
    if (is<py::stop_iteration>(e)) return PyExc_StopIteration;
    if (is<py::index_error>(e)) return PyExc_IndexError;
    if (is<py::key_error>(e)) return PyExc_KeyError;
    if (is<py::value_error>(e)) return PyExc_ValueError;
    if (is<py::type_error>(e)) return PyExc_TypeError;
    if (is<py::buffer_error>(e)) return PyExc_BufferError;
    if (is<py::import_error>(e)) return PyExc_ImportError;
    if (is<py::attribute_error>(e)) return PyExc_AttributeError;
    if (is<py::cast_error>(e) || is<py::reference_cast_error>(e)) return PyExc_RuntimeError;
    return nullptr;
}

// The Python type pybind11 gives a standard exception.
PyObject* typeOfStd(const std::exception& e) {
    if (is<std::bad_alloc>(e)) return PyExc_MemoryError;
    if (is<std::domain_error>(e) || is<std::invalid_argument>(e) || is<std::length_error>(e) ||
        is<std::range_error>(e))
        return PyExc_ValueError;
    if (is<std::out_of_range>(e)) return PyExc_IndexError;
    if (is<std::overflow_error>(e)) return PyExc_OverflowError;
    return PyExc_RuntimeError;
}

}  // namespace

// Every exception of ours reaches Python with its whole text decoded as the core's text
// is (strOf): what() is a C string that ends at a NUL, and PyErr_SetString decodes it
// strictly, so a text with a caller's odd name raised UnicodeDecodeError instead. The types
// are pybind11's own; its translator keeps Python errors and chained exceptions.
void bindErrors(py::module_&) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::error_already_set&) {
            throw;
        } catch (const HostError& e) {
            e.restore();
        } catch (const HostStop& e) {
            e.restore();
        } catch (const qrn::Error& e) {
            setErrorText(typeOf(e.kind()), e.message());
        } catch (const py::builtin_exception& e) {
            PyObject* type = typeOf(e);
            if (!type || is<std::nested_exception>(e)) throw;
            setErrorText(type, e.what());
        } catch (const std::exception& e) {
            if (is<std::nested_exception>(e)) throw;
            setErrorText(typeOfStd(e), qrn::messageOf(e));
        }
    });
}

}  // namespace qrnpy

PYBIND11_MODULE(_native, m) {
    m.doc() = "qrncore native core";
    m.attr("__version__") = QRN_VERSION;
    py::class_<qrn::Object, std::shared_ptr<qrn::Object>>(m, "_CoreObject")
        .def("__repr__", &qrn::Object::repr)
        .def("__str__", &qrn::Object::str);
    qrnpy::registerEnums(m);
    qrnpy::bindErrors(m);
    qrnpy::bindLogging(m);
    qrnpy::bindCoreTypes(m);
    qrnpy::bindPyCompat(m);
    py::module_ sim = m.def_submodule("_sim", "Device simulator (tests and demo)");
    // Base classes before derived ones; a new family adds its units at the end of the
    // devices group.
    const qrnpy::BindFn units[] = {
        // connections and discovery
        qrnpy::bindCommBase,
        qrnpy::bindScannerBase,
        qrnpy::bindComPort,
        qrnpy::bindDiscovery,
        qrnpy::bindLanScanner,
        qrnpy::bindTcpConn,
        qrnpy::bindUsbConn,
        qrnpy::bindWebConn,
        qrnpy::bindCommService,
        qrnpy::bindWebCommService,
        // firmware update
        qrnpy::bindDfu,
        // simulated transports
        qrnpy::bindComPortSim,
        qrnpy::bindLanSim,
        qrnpy::bindTcpSim,
        qrnpy::bindUsbStandin,
        // device base and the service facade
        qrnpy::bindDevice,
        qrnpy::bindDeviceCalls,
        qrnpy::bindDeviceIntrospection,
        qrnpy::bindLoggingSetup,
        qrnpy::bindService,
        // device families
        qrnpy::bindWavix,
        qrnpy::bindUpDown,
        qrnpy::bindPowerDetector,
        qrnpy::bindLXM,
        qrnpy::bindMixcube,
        qrnpy::bindSurfaceSynth,
        qrnpy::bindSurface,
        qrnpy::bindOrbweave,
        qrnpy::bindFastBeam,
        qrnpy::bindWavixDuo,
        // simulated devices
        qrnpy::bindBBoxSim,
        qrnpy::bindBBoxBeams,
        qrnpy::bindConverterSim,
        qrnpy::bindPowerDetectorSim,
        qrnpy::bindSurfaceSim,
        qrnpy::bindOrbweaveSim,
        qrnpy::bindDualBoxSim,
        qrnpy::bindDfuSim,
        // tables
        qrnpy::bindTables,
        qrnpy::bindBeamTables,
        qrnpy::bindCalibration,
    };
    for (qrnpy::BindFn unit : units) unit(m, sim);
    qrnpy::countEntries(m);
    qrnpy::countEntries(sim);
}

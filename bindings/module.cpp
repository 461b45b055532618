#include <pybind11/pybind11.h>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "gil.h"

namespace qrnpy {

void bindErrors(py::module_&) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qrn::Error& e) {
            using K = qrn::Error::Kind;
            PyObject* type = PyExc_RuntimeError;
            switch (e.kind()) {
                case K::ValueError:
                    type = PyExc_ValueError;
                    break;
                case K::TypeError:
                    type = PyExc_TypeError;
                    break;
                case K::KeyError:
                    type = PyExc_KeyError;
                    break;
                case K::AttributeError:
                    type = PyExc_AttributeError;
                    break;
                case K::IndexError:
                    type = PyExc_IndexError;
                    break;
                case K::OverflowError:
                    type = PyExc_OverflowError;
                    break;
                case K::ZeroDivisionError:
                    type = PyExc_ZeroDivisionError;
                    break;
                case K::RecursionError:
                    type = PyExc_RecursionError;
                    break;
                case K::OSError:
                    type = PyExc_OSError;
                    break;
                case K::RuntimeError:
                    type = PyExc_RuntimeError;
                    break;
            }
            py::str msg(e.what());
            if (e.kind() == K::KeyError) {
                // KeyError shows its argument's repr; the key itself is the argument.
                PyErr_SetObject(type, msg.ptr());
            } else {
                PyErr_SetString(type, e.what());
            }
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

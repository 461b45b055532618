// Entry points of the binding units. The module initialiser (module.cpp) calls them in one
// explicit order: base classes before the classes derived from them.
#pragma once

#include <pybind11/pybind11.h>

#include "gil.h"

namespace py = pybind11;

namespace qrnpy {
void bindErrors(py::module_& m);
void bindLogging(py::module_& m);
// `logger.isEnabledFor(level)` for a Python logger (or adapter), answered from a plain
// logger's own per-level cache when it has the answer.
bool pyLoggerEnabled(py::handle logger, int level);
void bindCoreTypes(py::module_& m);
void bindPyCompat(py::module_& m);

// Units that may add to the simulator submodule (`sim`) as well.
using BindFn = void (*)(py::module_& m, py::module_& sim);
// comm/
void bindCommBase(py::module_& m, py::module_& sim);
void bindScannerBase(py::module_& m, py::module_& sim);
void bindComPort(py::module_& m, py::module_& sim);
void bindDiscovery(py::module_& m, py::module_& sim);
void bindLanScanner(py::module_& m, py::module_& sim);
void bindTcpConn(py::module_& m, py::module_& sim);
void bindUsbConn(py::module_& m, py::module_& sim);
void bindWebConn(py::module_& m, py::module_& sim);
void bindCommService(py::module_& m, py::module_& sim);
void bindWebCommService(py::module_& m, py::module_& sim);
// dfu/
void bindDfu(py::module_& m, py::module_& sim);
// devices/ and service/
void bindDevice(py::module_& m, py::module_& sim);
void bindDeviceCalls(py::module_& m, py::module_& sim);
void bindDeviceIntrospection(py::module_& m, py::module_& sim);
void bindLoggingSetup(py::module_& m, py::module_& sim);
void bindService(py::module_& m, py::module_& sim);
void bindWavix(py::module_& m, py::module_& sim);
void bindUpDown(py::module_& m, py::module_& sim);
void bindPowerDetector(py::module_& m, py::module_& sim);
void bindLXM(py::module_& m, py::module_& sim);
void bindMixcube(py::module_& m, py::module_& sim);
void bindSurfaceSynth(py::module_& m, py::module_& sim);
void bindSurface(py::module_& m, py::module_& sim);
void bindOrbweave(py::module_& m, py::module_& sim);
void bindFastBeam(py::module_& m, py::module_& sim);
void bindWavixDuo(py::module_& m, py::module_& sim);
// sim/: transports, then devices
void bindComPortSim(py::module_& m, py::module_& sim);
void bindLanSim(py::module_& m, py::module_& sim);
void bindTcpSim(py::module_& m, py::module_& sim);
void bindUsbStandin(py::module_& m, py::module_& sim);
void bindBBoxSim(py::module_& m, py::module_& sim);
void bindBBoxBeams(py::module_& m, py::module_& sim);
void bindConverterSim(py::module_& m, py::module_& sim);
void bindPowerDetectorSim(py::module_& m, py::module_& sim);
void bindSurfaceSim(py::module_& m, py::module_& sim);
void bindOrbweaveSim(py::module_& m, py::module_& sim);
void bindDualBoxSim(py::module_& m, py::module_& sim);
void bindDfuSim(py::module_& m, py::module_& sim);
// tables/
void bindTables(py::module_& m, py::module_& sim);
void bindBeamTables(py::module_& m, py::module_& sim);
void bindCalibration(py::module_& m, py::module_& sim);
}  // namespace qrnpy

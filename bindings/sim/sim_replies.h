// A reply of a simulated TCP device given from Python, shared by the personalities' units.
#pragma once

#include <pybind11/pybind11.h>

#include "sim/transports/tcp_device.h"

namespace qrnpy {

// A TcpReply, bytes (written as they are), text (a line) or an int (a status byte).
qrn::sim::TcpReply simReplyOf(pybind11::handle h);

}  // namespace qrnpy

// Choosing a free loopback address for a simulated peer.
#pragma once

#include <functional>
#include <string>

namespace qrn::sim {

// Binds at random 127.x.y.z addresses until `tryBind` (a bound socket, or -1 when the
// address is in use) succeeds; sets `address` and returns the socket. Random addresses
// keep parallel tests apart while they all use the same port.
int bindRandomLoopback(const std::function<int(const std::string&)>& tryBind, int port,
                       std::string& address);

}  // namespace qrn::sim

// One simulated surface controller on loopback and a connection to it, made once per
// fuzzing process and kept for its life.
#pragma once

#include <cstdlib>
#include <memory>

#include "comm/tcp_conn.h"
#include "sim/devices/surface/surface.h"

namespace qrn::fuzz {

struct SurfaceLink {
    sim::SurfaceController device;
    std::shared_ptr<comm::TcpConn> conn;
    SurfaceLink() {
        device.start();
        conn = std::make_shared<comm::TcpConn>(device.address());
        conn->setConnTimeout(0.3);
        conn->setSleepHook([](double) {});
        if (!conn->initConnection()) std::abort();
    }
};

inline SurfaceLink& surfaceLink() {
    static SurfaceLink* l = new SurfaceLink();
    return *l;
}

}  // namespace qrn::fuzz

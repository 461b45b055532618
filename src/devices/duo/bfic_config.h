// The beamformer-IC configuration records of the public module (BFICConfig,
// BFICICConfig): built by field name, holding the values as given.
#pragma once

#include <memory>
#include <string>

#include "core/value.h"
#include "devices/base/method_table.h"

namespace qrn::devices {

struct BficIcConfig : Object {
    Value enable, comGainDb, eleGainDb, phaseDeg;
    std::string typeName() const override { return "BFICICConfig"; }
    std::string repr() const override;
    // From field names: TypeError for an unknown or missing one, as a record's
    // constructor raises.
    static std::shared_ptr<BficIcConfig> fromFields(const Args& args, const Kwargs& kwargs);
};

struct BficConfig : Object {
    Value tx = Value(Dict()), rx = Value(Dict());
    std::string typeName() const override { return "BFICConfig"; }
    std::string repr() const override;
    static std::shared_ptr<BficConfig> fromFields(const Args& args, const Kwargs& kwargs);
};

}  // namespace qrn::devices

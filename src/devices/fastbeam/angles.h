// The public direction records `ThetaPhiAngle` and `AzElAngle` (`qrncore.VKLPublic`): two
// numbers in degrees, read back in the order given and in the form given (an int stays an
// int, since messages show it as passed). Immutable, so a record that checked one can trust
// it afterwards.
#pragma once

#include <memory>
#include <string>

#include "core/value.h"

namespace qrn::devices::fastbeam {

class AngleRecord : public Object {
  public:
    const Value& first() const { return a_; }
    const Value& second() const { return b_; }
    std::string repr() const override;
    // The two field names, in order.
    virtual const char* firstName() const = 0;
    virtual const char* secondName() const = 0;

  protected:
    // Throws TypeError unless both are real numbers (int, bool or float).
    AngleRecord(Value a, Value b, const char* aName, const char* bName);

  private:
    Value a_;
    Value b_;
};

class ThetaPhiAngle : public AngleRecord {
  public:
    static constexpr const char* kName = "ThetaPhiAngle";
    ThetaPhiAngle(Value theta, Value phi)
        : AngleRecord(std::move(theta), std::move(phi), "theta", "phi") {}
    std::string typeName() const override { return kName; }
    const char* firstName() const override { return "theta"; }
    const char* secondName() const override { return "phi"; }
    const Value& theta() const { return first(); }
    const Value& phi() const { return second(); }
};

class AzElAngle : public AngleRecord {
  public:
    static constexpr const char* kName = "AzElAngle";
    AzElAngle(Value azimuth, Value elevation)
        : AngleRecord(std::move(azimuth), std::move(elevation), "azimuth", "elevation") {}
    std::string typeName() const override { return kName; }
    const char* firstName() const override { return "azimuth"; }
    const char* secondName() const override { return "elevation"; }
    const Value& azimuth() const { return first(); }
    const Value& elevation() const { return second(); }
};

}  // namespace qrn::devices::fastbeam

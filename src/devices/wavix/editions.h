// The box's editions (Lite, One) and the board (Tessel): drivers that differ from the box
// only in values set while they are built. The constructor sets the values; the second
// step, finishConstruction, asks the firmware and writes the log lines and accepted types.
#pragma once

#include <string>
#include <vector>

#include "devices/wavix/wavix.h"

namespace qrn::devices {

// Geometry and identity of one family, then of one edition within it.
class WavixFamily : public Wavix {
  public:
    using Wavix::Wavix;
    // Asks the firmware version, logs the family line, records the device's own type
    // (ValueError when it is no device type), then logs the edition line under
    // `className` (the most derived class, which may live in the host) and adds the
    // edition's accepted types.
    void finishConstruction(const std::string& className);
    // Writes the steps of one board into the current configuration and sends its chain.
    // Refused steps or a failed exchange leave the configuration as it was.
    RetType setTCConfig(const Value& config, int64_t board = 1);

  protected:
    void setFamily(std::string module, int64_t boards, bool reversedWire);
    void setEdition(int64_t freqGHz, std::vector<int64_t> tcSteps, std::vector<DevType> accepted);

  private:
    std::string familyModule_;
    bool edition_ = false;
    std::vector<DevType> accepted_;
};

// The board: one IC, no beam table, and setTCConfig by name.
class Tessel : public WavixFamily {
  public:
    Tessel(std::string sn, std::string address, int64_t devtype, ObjectPtr conn);
    explicit Tessel(DeviceFields fields) : WavixFamily(std::move(fields)) {}
    std::string typeName() const override { return "Tessel"; }
    const MethodTable& methodTable() const override;
};

#define QRN_WAVIX_CLASS(Name, Base)                                                 \
    class Name : public Base {                                                      \
      public:                                                                       \
        Name(std::string sn, std::string address, int64_t devtype, ObjectPtr conn); \
        explicit Name(DeviceFields fields) : Base(std::move(fields)) {}             \
        std::string typeName() const override { return #Name; }                     \
    };
QRN_WAVIX_CLASS(WavixLite, WavixFamily)
QRN_WAVIX_CLASS(WavixLite28A, WavixLite)
QRN_WAVIX_CLASS(WavixLite26A, WavixLite)
QRN_WAVIX_CLASS(WavixLite39A, WavixLite)
QRN_WAVIX_CLASS(WavixOne, WavixFamily)
QRN_WAVIX_CLASS(WavixOne26A, WavixOne)
QRN_WAVIX_CLASS(WavixOne28A, WavixOne)
QRN_WAVIX_CLASS(WavixOne39A, WavixOne)
QRN_WAVIX_CLASS(Tessel28A, Tessel)
QRN_WAVIX_CLASS(Tessel26A, Tessel)
QRN_WAVIX_CLASS(Tessel39A, Tessel)
#undef QRN_WAVIX_CLASS

}  // namespace qrn::devices

// Helpers shared by the dual-polarisation box's source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/duo/wavix_duo.h"

namespace qrn::devices::duo {

// A set operation's range check, one exchange and its failure log line.
RetType setFreq(WavixDuo& d, int64_t freq, int64_t lo, int64_t hi, const char* entry,
                const char* failFmt);
// An integer parameter: a member counts as its value, a number is cut toward zero, text
// is a TypeError naming `what`.
int64_t intArg(const Value& v, const char* what);
// int() and float() of a reply text (blanks around the number allowed); ValueError
// otherwise.
int64_t intOfReply(const Value& reply);
double floatOfReply(const std::string& text);
// The refusal of a polarisation or RF mode that names no signal path (logged), quoting
// the arguments as given; none for the four paths.
std::optional<RetType> pathArgsRefusal(const Logger& log, const Value& polar, int64_t pol,
                                       const Value& rfMode, int64_t mode);
// The beam direction record handed back by the readback; and its two angles again.
Value azElValue(double azimuth, double elevation);
std::pair<double, double> azElOf(const Value& v);

// A steering direction: azimuth/elevation or theta/phi, in degrees.
struct SteerAngle {
    bool azEl = true;
    double first = 0, second = 0;
};
// The direction an angle record gives; none for any other value.
std::optional<SteerAngle> steerAngleOf(const Value& angle);
// A value's type as a message names it.
std::string typeText(const Value& v);
// The phase offset of the second polarisation of a synthesised one.
int64_t synthesisOffset(int64_t polar);

}  // namespace qrn::devices::duo

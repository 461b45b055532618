// The texts and conversions that imitate Python's own for callers by name: argument
// binding errors, int() of a number, attribute errors. Drivers raise through these, so
// every family words them the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace qrn::devices::pytext {

// "'<type>' object has no attribute '<name>'" as AttributeError.
[[noreturn]] void noAttribute(std::string_view typeName, std::string_view name);
// A manager or object that is absent: "'NoneType' object has no attribute '<name>'".
[[noreturn]] void noneHasNo(std::string_view name);
// "<what> must be <expected>, not <type of v>" as TypeError.
[[noreturn]] void wrongType(std::string_view what, std::string_view expected, const Value& v);

// Argument binding of `fn()` (the name without parentheses).
[[noreturn]] void tooManyPositional(std::string_view fn, std::size_t takes, std::size_t given);
// The same for a module function, which has no self: "f() takes 4 positional arguments but
// 5 were given", "f() takes from 1 to 3 positional arguments but 4 were given".
[[noreturn]] void functionTooManyPositional(std::string_view fn, std::size_t least,
                                            std::size_t most, std::size_t given);
[[noreturn]] void unexpectedKeyword(std::string_view fn, std::string_view name);
[[noreturn]] void multipleValues(std::string_view fn, std::string_view name);
// A command entry takes at most `most` arguments.
[[noreturn]] void takesAtMost(std::string_view fn, std::size_t most, std::size_t given);
[[noreturn]] void missingArguments(std::string_view fn, const std::vector<std::string>& names);

// "<what> out of range: <v>" as OutOfRange: a number past what `what` can carry.
[[noreturn]] void outOfRange(std::string_view what, const Value& v);
// A number was expected and `v` is none: an int past 64 bits is out of range (it is a
// number), anything else is the wrong type ("<what> must be <expected>, not <type>").
[[noreturn]] void notANumber(std::string_view what, std::string_view expected, const Value& v);

// How int() treats a value past 64 bits: an address saturates (and is refused afterwards
// as outside the device), a count or step is out of range (OutOfRange).
enum class IntRule { Raise, Saturate };
// int() of a number: bool and int as they are, a float cut toward zero; NaN raises
// ValueError and an infinity OverflowError as int() does. Anything but a number is a
// TypeError naming `what`.
int64_t toInt(const Value& v, std::string_view what, IntRule rule = IntRule::Raise);
// int() of a number without the 64-bit bound: an Int, or a BigInt past 64 bits (a float
// past them exactly, as int() gives it). Errors as toInt's.
Value intOf(const Value& v, std::string_view what);
// float() of a number, an int past 64 bits included; one past float's range is out of
// range. Anything else is a TypeError naming `what`.
double toReal(const Value& v, std::string_view what);
// toReal's check alone, for a number kept as it was given: TypeError "<what> must be
// <expected>, not <type>" for anything but a number.
void requireReal(const Value& v, std::string_view what, std::string_view expected = "a number");

// An int argument of any size, for an operation that checks its range itself: a value
// past 64 bits meets that check like any other, and messages show it as it was given.
class AnyInt {
  public:
    AnyInt(int64_t v = 0) : v_(v) {}
    // An Int, Bool or BigInt (intOf's answer).
    explicit AnyInt(Value v);
    // The number when it fits 64 bits.
    std::optional<int64_t> fits() const;
    // lo <= number <= hi.
    bool within(int64_t lo, int64_t hi) const;
    // Decimal text, as str() writes it.
    std::string text() const;
    const Value& value() const { return v_; }

  private:
    Value v_;
};
// int() of a number of steps a device takes whole: a float with a fraction is a ValueError
// "<what> must be a whole number of steps, not 3.5" (cut, the device would take a step the
// caller did not give); everything else as toInt.
int64_t toWholeSteps(const Value& v, std::string_view what);

}  // namespace qrn::devices::pytext

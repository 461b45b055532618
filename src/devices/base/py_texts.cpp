/*
 * Words the errors Python would give for bad calls and turns Values into C++ numbers as int() and
 * float() would. The text helpers end in a throw, so the conversions below call them as the last
 * step of a failed check and need no return after them. toInt is the 64-bit conversion that
 * toWholeSteps builds on, while intOf keeps a larger number whole for AnyInt to carry. No state is
 * kept between calls.
 */
#include "devices/base/py_texts.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"

namespace qrn::devices::pytext {

void noAttribute(std::string_view typeName, std::string_view name) {
    raise(Error::Kind::AttributeError,
          "'" + std::string(typeName) + "' object has no attribute '" + std::string(name) + "'");
}

void noneHasNo(std::string_view name) {
    noAttribute("NoneType", name);
}

void wrongType(std::string_view what, std::string_view expected, const Value& v) {
    raise(Error::Kind::TypeError,
          std::string(what) + " must be " + std::string(expected) + ", not " + py::typeName(v));
}

// The plural tests use the counts before self is added, so zero means one in the text. With takes
// 2 and given 3 it reads "takes 3 positional arguments but 4 were given"; with takes 0 it reads
// "takes 1 positional argument".
void tooManyPositional(std::string_view fn, std::size_t takes, std::size_t given) {
    // Python counts self: one more on both sides.
    raise(Error::Kind::TypeError, std::string(fn) + "() takes " + std::to_string(takes + 1) +
                                      " positional argument" + (takes ? "s" : "") + " but " +
                                      std::to_string(given + 1) + (given ? " were" : " was") +
                                      " given");
}

void functionTooManyPositional(std::string_view fn, std::size_t least, std::size_t most,
                               std::size_t given) {
    // The plural follows the upper bound alone, so least 0 and most 1 gives "from 0 to 1
    // positional argument".
    std::string takes = least == most
                            ? std::to_string(most)
                            : "from " + std::to_string(least) + " to " + std::to_string(most);
    raise(Error::Kind::TypeError, std::string(fn) + "() takes " + takes + " positional argument" +
                                      (most == 1 ? "" : "s") + " but " + std::to_string(given) +
                                      (given == 1 ? " was" : " were") + " given");
}

void unexpectedKeyword(std::string_view fn, std::string_view name) {
    raise(Error::Kind::TypeError,
          std::string(fn) + "() got an unexpected keyword argument '" + std::string(name) + "'");
}

void multipleValues(std::string_view fn, std::string_view name) {
    raise(Error::Kind::TypeError,
          std::string(fn) + "() got multiple values for argument '" + std::string(name) + "'");
}

void takesAtMost(std::string_view fn, std::size_t most, std::size_t given) {
    raise(Error::Kind::TypeError, std::string(fn) + "() takes at most " + std::to_string(most) +
                                      " argument" + (most == 1 ? "" : "s") + " (" +
                                      std::to_string(given) + " given)");
}

void missingArguments(std::string_view fn, const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first: two names read "'a' and 'b'", three
        // read "'a', 'b', and 'c'".
        if (i) list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        list += "'" + names[i] + "'";
    }
    raise(Error::Kind::TypeError, std::string(fn) + "() missing " + std::to_string(names.size()) +
                                      " required positional argument" +
                                      (names.size() > 1 ? "s" : "") + ": " + list);
}

void outOfRange(std::string_view what, const Value& v) {
    throw OutOfRange(std::string(what) + " out of range: " + py::str(v));
}

void notANumber(std::string_view what, std::string_view expected, const Value& v) {
    if (v.kind() == Value::Kind::BigInt) outOfRange(what, v);
    wrongType(what, expected, v);
}

int64_t toInt(const Value& v, std::string_view what, IntRule rule) {
    if (v.isInt() || v.isBool()) return v.asInt();
    if (!v.isFloat() && v.kind() != Value::Kind::BigInt) wrongType(what, "a number", v);
    // A float can leave the 64-bit range here: 2.9 becomes the Int 2, but 1e30 becomes a BigInt
    // and is left to the rule below.
    const Value whole = v.isFloat() ? py::intOfFloat(v.asFloat()) : v;
    if (whole.isInt()) return whole.asInt();
    // The message is given v rather than whole, so it shows the number as the caller wrote it.
    if (rule == IntRule::Raise) outOfRange(what, v);
    // Saturation needs only the sign, read from the decimal digits: -1e30 gives the lowest int64_t
    // and 1e30 the highest.
    return whole.asBigInt().digits.starts_with("-") ? std::numeric_limits<int64_t>::min()
                                                    : std::numeric_limits<int64_t>::max();
}

Value intOf(const Value& v, std::string_view what) {
    // The Value is rebuilt from asInt() so that a bool comes out as a plain Int: True becomes 1.
    if (v.isInt() || v.isBool()) return Value(v.asInt());
    if (v.kind() == Value::Kind::BigInt) return v;
    if (v.isFloat()) return py::intOfFloat(v.asFloat());
    wrongType(what, "a number", v);
}

double toReal(const Value& v, std::string_view what) {
    if (v.isNumber()) return v.asFloat();
    if (v.kind() != Value::Kind::BigInt) wrongType(what, "a number", v);
    // An int too large for a double makes asFloat throw. That error is replaced by one that names
    // the parameter and shows the value.
    try {
        return v.asFloat();
    } catch (const Error&) {
        outOfRange(what, v);
    }
}

void requireReal(const Value& v, std::string_view what, std::string_view expected) {
    // The converted number is dropped; the call is made only for its range error.
    if (v.kind() == Value::Kind::BigInt)
        toReal(v, what);
    else if (!v.isNumber())
        wrongType(what, expected, v);
}

// A bool becomes an Int at once, because fits() accepts only an Int and text() should print 1, not
// True.
AnyInt::AnyInt(Value v) : v_(std::move(v)) {
    if (v_.isBool()) v_ = Value(v_.asInt());
}

std::optional<int64_t> AnyInt::fits() const {
    if (v_.isInt()) return v_.asInt();
    return std::nullopt;
}

bool AnyInt::within(int64_t lo, int64_t hi) const {
    // The comparison is made between Values, so a BigInt takes part at its real size and fails the
    // bound it crosses instead of being clipped first.
    return py::compareInts(v_, Value(lo)) >= 0 && py::compareInts(v_, Value(hi)) <= 0;
}

std::string AnyInt::text() const {
    return py::str(v_);
}

int64_t toWholeSteps(const Value& v, std::string_view what) {
    if (v.isFloat()) {
        const double d = v.asFloat();
        // NaN differs from itself and would pass for a fraction, so the finite test leaves it to
        // toInt, which has its own error for it. 3.5 is refused here, while 3.0 goes on and
        // becomes 3.
        if (std::isfinite(d) && std::trunc(d) != d)
            raise(Error::Kind::ValueError,
                  std::string(what) + " must be a whole number of steps, not " + py::repr(v));
    }
    // The default rule is Raise, so a step count past 64 bits is refused and never saturated.
    return toInt(v, what);
}

}  // namespace qrn::devices::pytext

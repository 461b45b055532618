// Errors thrown inside the core. The extension maps each kind to the Python exception of
// the same name; operations catch them at their public boundary and return results.
#pragma once

#include <stdexcept>
#include <string>

namespace qrn {

class Error : public std::runtime_error {
  public:
    enum class Kind {
        ValueError,
        TypeError,
        KeyError,
        AttributeError,
        IndexError,
        OverflowError,
        ZeroDivisionError,
        RecursionError,
        OSError,
        RuntimeError,
    };
    Error(Kind kind, const std::string& msg) : std::runtime_error(msg), kind_(kind) {}
    Kind kind() const { return kind_; }
    // "ValueError", ... as the host names the kind.
    static const char* kindName(Kind k);

  private:
    Kind kind_;
};

// A number past what it is given for can carry (an int beyond 64 bits where a 64-bit
// integer is taken): an operation that answers with a result refuses it as
// ERROR_INVALID_PARAMETER with this message; elsewhere it is OverflowError.
class OutOfRange : public Error {
  public:
    explicit OutOfRange(const std::string& msg) : Error(Kind::OverflowError, msg) {}
};

[[noreturn]] inline void raise(Error::Kind kind, const std::string& msg) {
    throw Error(kind, msg);
}

}  // namespace qrn

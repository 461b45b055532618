// Errors thrown inside the core. The extension maps each kind to the Python exception of
// the same name; operations catch them at their public boundary and return results.
#pragma once

#include <stdexcept>
#include <string>

namespace qrn {

// An exception of ours that keeps its whole text: what() is a C string, which ends at a NUL
// the text may hold (a name the caller gave); message() does not.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& msg) : std::runtime_error(msg), message_(msg) {}
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// The whole text of an exception: message() of ours, what() of any other.
std::string messageOf(const std::exception& e);

class Error : public Failure {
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
    Error(Kind kind, const std::string& msg) : Failure(msg), kind_(kind) {}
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

// A request to stop that host code raised while the core ran it (the host's interrupt or
// exit), not a failure of the operation. Deliberately no std::exception: the handlers that
// turn failures into results let it pass on to the caller unchanged. What must be undone on
// every path is undone by a destructor or a `catch (...) { ...; throw; }`.
class Stop {
  public:
    virtual ~Stop() = default;
};

[[noreturn]] inline void raise(Error::Kind kind, const std::string& msg) {
    throw Error(kind, msg);
}

}  // namespace qrn

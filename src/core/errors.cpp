/*
 * Gives the full text of a caught exception, bytes after a NUL included when it is the core's own
 * Failure, and the Python class name that belongs to an error kind.
 */
#include "core/errors.h"

namespace qrn {

std::string messageOf(const std::exception& e) {
    if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->message();
    return e.what();
}

const char* Error::kindName(Kind k) {
    switch (k) {
        case Kind::ValueError:
            return "ValueError";
        case Kind::TypeError:
            return "TypeError";
        case Kind::KeyError:
            return "KeyError";
        case Kind::AttributeError:
            return "AttributeError";
        case Kind::IndexError:
            return "IndexError";
        case Kind::OverflowError:
            return "OverflowError";
        case Kind::ZeroDivisionError:
            return "ZeroDivisionError";
        case Kind::RecursionError:
            return "RecursionError";
        case Kind::OSError:
            return "OSError";
        case Kind::RuntimeError:
            return "RuntimeError";
    }
    // Reached only if k holds a value outside the enumerators; each of them returns above.
    return "RuntimeError";
}

}  // namespace qrn

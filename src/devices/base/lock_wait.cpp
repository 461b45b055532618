/*
 * Polls a device until it confirms several times in a row or the time runs out. Time is measured
 * in two ways: a decimal sum that grows by one step per sleep, and a clock reading that also
 * covers what the polls themselves take. The sum is kept as a whole number of 1e-30 s units and
 * becomes a double by way of its text. A caller checks its time-out and reads the clock before
 * sending its command, then starts the wait.
 */
#include "devices/base/lock_wait.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"

namespace qrn::devices {

namespace {

using U128 = unsigned __int128;

// The double nearest to 0.3 is 0.299999999999999988897769753748434595763683319091796875:
// in units of 1e-30 this whole part, plus a fraction that is never zero, so a sum never
// lies exactly half-way between two 28-digit neighbours.
constexpr U128 kStepUnits =
    static_cast<U128>(299999999999999ULL) * 1000000000000000ULL + 988897769753748ULL;

std::string digits(U128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

U128 pow10(int n) {
    U128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

}  // namespace

// Rounds after every addition, so each rounding carries into the next sum. The first sum has 30
// digits, which makes q 100: its last two digits, 48, are below 50 and become 00. From 1 s on a
// sum has 31 digits and q is 1000.
void DecimalElapsed::addStep() {
    U128 sum = units_ + kStepUnits;
    const int n = static_cast<int>(digits(sum).size());
    if (n > 28) {
        const U128 q = pow10(n - 28);
        const U128 r = sum % q;
        sum -= r;
        if (r >= q / 2) sum += q;  // the dropped fraction makes r + f > q/2 exactly when r >= q/2
    }
    units_ = sum;
}

// Pads to at least 31 digits so that one digit stands before the point; a zero sum reads "0.0".
std::string DecimalElapsed::text() const {
    std::string d = digits(units_);
    if (d.size() <= 30) d.insert(0, 31 - d.size(), '0');
    d.insert(d.size() - 30, ".");
    while (d.back() == '0') d.pop_back();
    if (d.back() == '.') d += '0';
    return d;
}

double DecimalElapsed::seconds() const {
    const std::string t = text();
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

void WaitHooks::pause(double seconds) const {
    if (sleep) {
        sleep(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double WaitHooks::clock() const {
    if (now) return now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A refused number is still returned, so the caller must look at `refusal` before using it.
// Negative numbers are accepted and end the wait after its first poll.
double checkWaitTimeout(const Value& timeout, std::optional<RetType>& refusal) {
    if (!timeout.isNumber() && timeout.kind() != Value::Kind::BigInt)
        raise(Error::Kind::TypeError,
              "timeout must be a number of seconds, not " + py::typeName(timeout));
    const double t = pytext::toReal(timeout, "timeout");
    if (!std::isfinite(t) || t > kMaxWaitSeconds)
        refusal = RetType::fail(RetCode::ERROR_INVALID_PARAMETER,
                                "Invalid timeout: " + py::repr(timeout) + " (at most " +
                                    py::floatRepr(kMaxWaitSeconds) + " s)");
    return t;
}

WaitOutcome waitConfirmed(const WaitHooks& hooks, double timeout, double startedAt,
                          const std::function<PollAnswer()>& poll, int confirmations) {
    WaitOutcome out;
    DecimalElapsed elapsed;
    int inRow = 0;
    while (true) {
        ++out.polls;
        if (poll() == PollAnswer::Confirms) {
            if (++inRow >= confirmations) {
                out.confirmed = true;
                out.elapsed = elapsed.seconds();
                return out;
            }
        } else {
            inRow = 0;
        }
        const double counted = elapsed.seconds();
        // With a time-out of 1 the count reads about 0, 0.3, 0.6, 0.9 and 1.2, so a device that
        // never confirms gets five polls unless the clock ends the wait sooner.
        if (counted >= timeout) {
            out.elapsed = counted;
            return out;
        }
        // A slow device (each poll may take the connection's time-out) still ends the wait.
        const double real = hooks.clock() - startedAt;
        if (real > timeout + kWaitPeriod) {
            out.elapsed = real;
            return out;
        }
        hooks.pause(kWaitPeriod);
        elapsed.addStep();
    }
}

}  // namespace qrn::devices

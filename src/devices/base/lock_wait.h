// The confirmed wait after a reference switch: poll at once and then every 0.3 s until the
// device confirms twice in a row, bounded by the caller's time-out (counted by sleeps) and
// by a monotonic clock. Shared by the drivers that switch a reference clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/rettype.h"
#include "core/value.h"

namespace qrn::devices {

// Seconds counted by adding 0.3 per sleep in 28-digit decimal arithmetic (half to even),
// read as the nearest double: 3 sleeps read 0.8999999999999999, 10 read 3.0.
class DecimalElapsed {
  public:
    void addStep();
    double seconds() const;
    // The exact decimal text ("0.8999999999999999666933092611").
    std::string text() const;

  private:
    // Units of 1e-30 s. Every sum has at least 30 digits here, so rounding to 28
    // significant digits always has a quantum of at least 1e-28 s.
    unsigned __int128 units_ = 0;
};

// Sleep and clock of a wait; empty members use the real thread sleep and steady clock.
struct WaitHooks {
    std::function<void(double)> sleep;
    std::function<double()> now;

    void pause(double seconds) const;
    double clock() const;
};

// Longest time-out a wait accepts, seconds.
inline constexpr double kMaxWaitSeconds = 3600;
inline constexpr double kWaitPeriod = 0.3;

// The time-out of a wait as a number of seconds. Throws TypeError for a value that is not
// a number; NaN, infinity and anything above kMaxWaitSeconds give a refusal
// (ERROR_INVALID_PARAMETER) in `refusal`.
double checkWaitTimeout(const Value& timeout, std::optional<RetType>& refusal);

enum class PollAnswer { Confirms, Other, Failed };

struct WaitOutcome {
    bool confirmed = false;
    double elapsed = 0;  // counted seconds, or the clock's when the clock ended the wait
    int polls = 0;
};

// Polls at once and then after each 0.3 s sleep. Success needs `confirmations` confirming
// polls in a row (another answer or a failed poll starts the count again). The wait ends
// when the counted time reaches `timeout` (checked after each poll, so the last poll can
// still succeed), or when the clock has passed `timeout` + 0.3 s since `startedAt`
// (a clock reading taken before the command that started the wait).
WaitOutcome waitConfirmed(const WaitHooks& hooks, double timeout, double startedAt,
                          const std::function<PollAnswer()>& poll, int confirmations = 2);

}  // namespace qrn::devices

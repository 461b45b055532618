// The lock that keeps the exchanges of one connection apart, and knows its holder.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "core/enums.h"
#include "core/errors.h"
#include "core/rettype.h"

namespace qrn::comm {

inline constexpr const char* kExchangeInProgress =
    "Exchange already in progress on this thread, nothing sent";

// An exchange calls out to host code while it holds the lock (log handlers, pause hooks).
// A call from there into the same connection comes on the holding thread: taking the lock
// again would deadlock, and running inside the exchange would take its reply. Such a call
// is refused at once instead; other threads wait as usual.
class ExchangeLock {
  public:
    class Hold {
      public:
        explicit Hold(ExchangeLock& lock) {
            if (lock.heldHere()) return;
            lock.mu_.lock();
            lock.owner_ = std::this_thread::get_id();
            lock_ = &lock;
        }
        ~Hold() {
            if (!lock_) return;
            lock_->owner_ = std::thread::id();
            lock_->mu_.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // This thread is inside an exchange already: nothing is held, and the call must
        // end at once without logging (a log handler would call again, without end). The
        // connection's state may still be read: no other thread can change it meanwhile.
        bool refused() const { return lock_ == nullptr; }

      private:
        ExchangeLock* lock_ = nullptr;
    };

    bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }

  private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

// What a refused exchange answers, and what a refused call without a result raises.
inline RetType exchangeRefused() {
    return RetType::fail(RetCode::ERROR_SEND_CMD, kExchangeInProgress);
}
[[noreturn]] inline void raiseExchangeRefused() {
    raise(Error::Kind::RuntimeError, kExchangeInProgress);
}

}  // namespace qrn::comm

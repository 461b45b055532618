#include "gil.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qrnpy {

namespace {

// Plain atomics, never destroyed: threads still inside native calls read them while the
// process runs its exit.
std::atomic<bool> ending{false};
std::atomic<std::thread::id> endingThread{};
// Threads inside the library: in a GilRelease scope (native code without the GIL, or about
// to take it back) or in a GilAcquire scope (inside Python), less those stopped for good.
std::atomic<long> active{0};
// How many of `active` are this thread's (nested scopes).
thread_local long mine = 0;

// An operation on a slow device may take long; the exit does not wait longer.
constexpr auto kMaxWait = std::chrono::seconds(1);

// A child made by fork() has only the thread that forked.
[[maybe_unused]] const int forkReset = pthread_atfork(nullptr, nullptr, [] { active.store(mine); });

}  // namespace

namespace gil_detail {

bool mayTake() {
    return !ending.load() || endingThread.load() == std::this_thread::get_id();
}

void enter() {
    active.fetch_add(1);
    ++mine;
}

bool tryEnter() {
    enter();
    if (mayTake()) return true;
    leave();
    return false;
}

void leave() {
    --mine;
    active.fetch_sub(1);
}

void park() {
    active.fetch_sub(mine);
    mine = 0;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace gil_detail

void endInterpreter() {
    endingThread.store(std::this_thread::get_id());
    ending.store(true);
    if (active.load() == mine) return;
    PyThreadState* state = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    while (active.load() > mine && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
}

}  // namespace qrnpy

#include "gil.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qrnpy {

namespace {

// Plain atomics, never destroyed: threads still inside native calls read them while the
// process runs its exit.
enum Phase : int {
    kRunning,
    // The exit handler waits: a thread inside Python for us may finish that call (a hook
    // the core called while holding its device), no other takes the GIL back.
    kEnding,
    // No thread but the ending one takes the GIL back.
    kEnded,
};
std::atomic<int> phase{kRunning};
std::atomic<std::thread::id> endingThread{};
// Threads inside the library: in a GilRelease scope (native code without the GIL, or about
// to take it back) or in a GilAcquire scope (inside Python), less those stopped for good.
std::atomic<long> active{0};
// Threads past the check that they may take the GIL back and not holding it yet.
std::atomic<long> taking{0};
// How many of `active` are this thread's (nested scopes), and how many GilAcquire scopes
// that took the GIL it is in.
thread_local long mine = 0;
thread_local long hooks = 0;

// An operation on a slow device may take long; the exit does not wait longer.
constexpr auto kMaxWait = std::chrono::seconds(1);

// A child made by fork() has only the thread that forked.
[[maybe_unused]] const int forkReset = pthread_atfork(nullptr, nullptr, [] {
    active.store(mine);
    taking.store(0);
});

template <class Done>
void waitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace gil_detail {

void enter() {
    active.fetch_add(1);
    ++mine;
}

void leave() {
    --mine;
    active.fetch_sub(1);
}

bool mayTake() {
    taking.fetch_add(1);
    const int p = phase.load();
    if (p == kRunning || (p == kEnding && hooks > 0) ||
        endingThread.load() == std::this_thread::get_id())
        return true;
    taking.fetch_sub(1);
    return false;
}

void tookGil() {
    taking.fetch_sub(1);
}

void hookBegins() {
    ++hooks;
}

void hookEnds() {
    --hooks;
}

void park() {
    active.fetch_sub(mine);
    mine = 0;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace gil_detail

void endInterpreter() {
    endingThread.store(std::this_thread::get_id());
    phase.store(kEnding);
    if (active.load() == mine) {
        phase.store(kEnded);
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    waitUntil([] { return active.load() == mine; });
    phase.store(kEnded);
    // A thread that was let through just before does not meet the interpreter finalising.
    waitUntil([] { return taking.load() == 0; });
    PyEval_RestoreThread(state);
}

}  // namespace qrnpy

// One operation holds its device: another thread's operation on the same device waits for
// it (through the host's waiter), operations may call operations on their own device, and
// another device does not wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "devices/base/operation.h"

namespace qrn {
namespace {

using devices::Device;
using devices::MethodTable;
using devices::op;

class Held : public Device {
  public:
    explicit Held(std::string sn) : Device(std::move(sn), "127.0.0.1", 0, nullptr) {}
    const MethodTable& methodTable() const override { return table(); }
    std::atomic<int> runs{0};

    Value inner() {
        ++runs;
        return Value(int64_t{runs.load()});
    }
    // An operation calling another through the entry point.
    Value outer() { return std::get<Value>(invoke("inner")); }

    static const MethodTable& table() {
        static const MethodTable t = [] {
            MethodTable m;
            m.add(op("inner", &Held::inner, {}));
            m.add(op("outer", &Held::outer, {}));
            return m;
        }();
        return t;
    }
};

// Counts the waits for a held device and lets the test see them.
struct Waits {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    Waits() {
        Device::setDeviceWaiter([this](const std::function<void()>& wait) {
            {
                std::lock_guard<std::mutex> lock(mu);
                ++count;
            }
            cv.notify_all();
            wait();
        });
    }
    ~Waits() { Device::setDeviceWaiter(nullptr); }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

TEST(DeviceHold, AnotherThreadWaitsForTheWholeOperation) {
    Waits waits;
    Held d("H1");
    std::thread other;
    {
        auto held = d.holdDevice();
        other = std::thread([&] { d.invoke("inner"); });
        ASSERT_TRUE(waits.waitFor(1));
        EXPECT_EQ(d.runs.load(), 0);  // still waiting while the device is held
    }
    other.join();
    EXPECT_EQ(d.runs.load(), 1);
}

TEST(DeviceHold, OperationsCallOperationsAndOtherDevicesDoNotWait) {
    Waits waits;
    Held a("H1"), b("H2");
    auto held = a.holdDevice();
    EXPECT_EQ(std::get<Value>(a.invoke("outer")), Value(int64_t{1}));  // re-entrant, no wait
    std::thread other([&] { b.invoke("outer"); });
    other.join();
    EXPECT_EQ(b.runs.load(), 1);
    EXPECT_EQ(waits.count, 0);
}

// The waiter only waits: the host may stop a thread in its wait for good (the interpreter
// ending), and that thread must not keep the device from the others.
TEST(DeviceHold, TheWaiterWaitsWithoutTakingTheDevice) {
    Held d("H1");
    std::atomic<bool> waiting{false};
    std::atomic<bool> checked{false};
    std::promise<void> takenMeanwhile;
    std::thread taker;
    bool freeInWait = false;
    Device::setDeviceWaiter([&](const std::function<void()>& wait) {
        waiting = true;
        wait();
        if (checked.exchange(true)) return;
        // Another thread takes the device while this one is still in its wait.
        taker = std::thread([&] {
            auto held = d.holdDevice();
            takenMeanwhile.set_value();
        });
        freeInWait = takenMeanwhile.get_future().wait_for(std::chrono::seconds(5)) ==
                     std::future_status::ready;
    });
    std::thread other;
    {
        auto held = d.holdDevice();
        other = std::thread([&] { d.invoke("inner"); });
        for (int i = 0; i < 3000 && !waiting; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    other.join();
    taker.join();
    Device::setDeviceWaiter(nullptr);
    EXPECT_TRUE(waiting.load());
    EXPECT_TRUE(freeInWait);
    EXPECT_EQ(d.runs.load(), 1);
}

}  // namespace
}  // namespace qrn

/*
 * Holds the module's process-wide settings and replaceable hooks. One mutex guards them all, and
 * hooks are copied under the lock but called after it is released, so a hook may itself call these
 * functions without deadlocking.
 */
#include "dfu/settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/errors.h"

namespace qrn::dfu {
namespace {

std::mutex mu;
std::optional<std::string> prefixOverride;
int tftpPort_ = 69;
std::function<void(double)> sleeper;
std::function<void(const std::string&)> console;
std::optional<FirewallSeams> firewall;

bool validPrefix(const std::string& p) {
    if (p.size() != 8) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// An override takes precedence even when it is malformed: the result is then none, not the
// environment's value.
std::optional<std::string> keyPrefix() {
    std::string p;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (prefixOverride) {
            p = *prefixOverride;
        } else {
            const char* env = std::getenv(kKeyPrefixEnv);
            if (!env) return std::nullopt;
            p = env;
        }
    }
    if (!validPrefix(p)) return std::nullopt;
    return p;
}

// Stored unchecked, since keyPrefix validates on each read; passing none brings the environment
// variable back.
void setKeyPrefixOverride(std::optional<std::string> prefix) {
    std::lock_guard<std::mutex> lock(mu);
    prefixOverride = std::move(prefix);
}

int tftpPort() {
    std::lock_guard<std::mutex> lock(mu);
    return tftpPort_;
}
void setTftpPort(int port) {
    // Checked before anything is stored, so 0 or 65536 raises and the earlier port stays.
    if (port < 1 || port > 65535) raise(Error::Kind::ValueError, "port must be 1..65535");
    std::lock_guard<std::mutex> lock(mu);
    tftpPort_ = port;
}

void setSleeper(std::function<void(double)> fn) {
    std::lock_guard<std::mutex> lock(mu);
    sleeper = std::move(fn);
}

void pause(double seconds) {
    std::function<void(double)> fn;
    {
        std::lock_guard<std::mutex> lock(mu);
        fn = sleeper;
    }
    // An installed sleeper receives zero and negative values too; the real sleep is skipped for
    // them.
    if (fn) {
        fn(seconds);
    } else if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

void setConsoleWriter(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(mu);
    console = std::move(fn);
}

void writeConsole(const std::string& text) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> lock(mu);
        fn = console;
    }
    if (fn) {
        fn(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

// Passing none restores the defaults.
void setFirewallSeams(std::optional<FirewallSeams> seams) {
    std::lock_guard<std::mutex> lock(mu);
    firewall = std::move(seams);
}

// Returns a copy, so a later setFirewallSeams does not affect a probe already under way. The
// default seams print through writeConsole and so still honour the console hook.
FirewallSeams firewallSeams() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (firewall) return *firewall;
    }
    return defaultFirewallSeams();
}

}  // namespace qrn::dfu

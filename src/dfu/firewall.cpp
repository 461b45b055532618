/*
 * Works out whether the host's firewall looks active, by running the platform's own tool and
 * searching its text output. getCurrentFirewall picks the branch from the OS name; on Linux the
 * parsed os-release text then decides between ufw and firewalld. Every command goes through query,
 * which turns a failed start or a time-out into an exception, and failOnStatus does the same for a
 * bad exit status. Host access goes through the FirewallSeams passed in, and defaultFirewallSeams
 * binds those to the real implementations here.
 */
#include "dfu/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/errors.h"
#include "dfu/settings.h"
#include "dfu/text_checks.h"

// POSIX leaves it to the program to declare this; runCommand hands it on so the child inherits the
// environment.
extern char** environ;

namespace qrn::dfu {
namespace {

// Tested before each append, so the stored text can pass 1 MiB by up to one read buffer less a
// byte.
constexpr std::size_t kMaxOutput = 1 << 20;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Strips one matching pair only; the size check keeps a lone quote character from counting as both
// ends.
std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

std::string hostOsName() {
#if defined(_WIN32)
    return "Windows";
#else
    struct utsname u {};
    // An empty name matches no branch in getCurrentFirewall, which then reports "off" without
    // running a command.
    if (::uname(&u) != 0) return "";
    return u.sysname;
#endif
}

std::optional<std::string> readOsRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream f(path, std::ios::binary);
        if (!f) continue;
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    return std::nullopt;
}

// Runs one query; a query that could not tell is an error for the caller to judge.
CommandResult query(const FirewallSeams& s, const std::vector<std::string>& argv) {
    // A missing runner yields a default result with started false, so it raises just like a
    // program that cannot start. The exit status is left to the caller because firewalld's
    // non-zero "not running" is a valid answer.
    CommandResult r = s.run ? s.run(argv, s.timeLimit) : CommandResult{};
    if (!r.started) raise(Error::Kind::OSError, "firewall query could not be run: " + argv[0]);
    if (r.timedOut) raise(Error::Kind::OSError, "firewall query timed out: " + argv[0]);
    return r;
}

void failOnStatus(const CommandResult& r, const std::string& program) {
    if (r.exitStatus != 0)
        raise(Error::Kind::OSError,
              "firewall query " + program + " ended with status " + std::to_string(r.exitStatus));
}

// A ufw rule line for the TFTP port that allows traffic ("69/udp  ALLOW  Anywhere").
bool ufwAllowsTftp(const std::string& out) {
    // The first word must be 69 itself or start with "69/", so a rule for "6969/udp" does not
    // count.
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if ((first == "69" || first.rfind("69/", 0) == 0) &&
            line.find("ALLOW") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// Splits at the first "=", so a value may contain more of them; a repeated key keeps its last
// value. PRETTY_NAME="CentOS Linux 8" is stored without the quotes.
std::map<std::string, std::string> parseOsRelease(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        out[trim(line.substr(0, eq))] = unquote(trim(line.substr(eq + 1)));
    }
    return out;
}

// Start-up failures are reported as started == false with exitStatus still -1, not thrown. Once
// the child runs, its output is collected until end of file or the deadline, then the child is
// reaped.
CommandResult runCommand(const std::vector<std::string>& argv, double timeLimit) {
    CommandResult r;
    if (argv.empty()) return r;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 places on
    // descriptor 1.
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy to descriptor 1 comes before the two opens, which would overwrite the pipe's write
    // end if it happened to be descriptor 0 or 2.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent's write end is closed next, whether or not the spawn worked: while it stays open,
    // read would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return r;
    }
    r.started = true;
    using Clock = std::chrono::steady_clock;
    // A limit of 10 gives 10000 ms; zero or a negative limit times out on the first pass, before
    // anything is read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(
                                             static_cast<int64_t>(std::max(0.0, timeLimit) * 1000));
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waits in slices of at most a second; an empty slice loops back to the deadline test.
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Past the cap, data is still read but dropped, so the child does not block on a full
        // pipe.
        if (r.output.size() < kMaxOutput) r.output.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // Must precede waitpid, which would otherwise wait for the child to end by itself. The pid
    // still belongs to the child because it has not been reaped yet.
    if (r.timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention for a signal death: SIGKILL, number 9, gives 137.
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

FirewallSeams defaultFirewallSeams() {
    FirewallSeams s;
    s.osName = hostOsName;
    s.osRelease = readOsRelease;
    s.run = runCommand;
    s.print = writeConsole;
    return s;
}

FirewallStatus getCurrentFirewall(const FirewallSeams& s, const Logger& logger) {
    const std::string os = s.osName ? s.osName() : "";
    if (os == "Windows") {
        FirewallStatus status{{"private", false}, {"public", false}};
        for (auto& [key, on] : status) {
            auto r = query(
                s, {"cmd", "/d", "/c", "chcp 65001 | netsh advfirewall show " + key + " state"});
            failOnStatus(r, "netsh");
            // Output we cannot read leaves the profile "off": we report only what we saw.
            if (firewallStateLetter(r.output) == 'N') {
                logger.warning("Your %s firewall is ON", {Value(key)});
                on = true;
            }
        }
        return status;
    }
    FirewallStatus status{{"firewall", false}};
    if (os == "Linux") {
        auto text = s.osRelease ? s.osRelease() : std::nullopt;
        // Without a readable or usable os-release the tool cannot be chosen, so the answer stays
        // "off" and no command runs.
        if (!text) return status;
        auto info = parseOsRelease(*text);
        if (info.empty()) return status;
        auto get = [&](const char* k) {
            auto it = info.find(k);
            return it == info.end() ? std::string("None") : it->second;
        };
        auto print = [&](const std::string& text) {
            if (s.print) s.print(text);
        };
        print("ID: " + get("ID") + "\n");
        print("Pretty Name: " + get("PRETTY_NAME") + "\n");
        std::vector<std::string> argv;
        auto id = info.find("ID");
        auto pretty = info.find("PRETTY_NAME");
        // The ID must equal "ubuntu" exactly, while CentOS is found anywhere in the pretty name.
        // Other distributions return "off" unqueried.
        if (id != info.end() && id->second == "ubuntu") {
            argv = {"ufw", "status"};
        } else if (pretty != info.end() && pretty->second.find("CentOS") != std::string::npos) {
            argv = {"firewall-cmd", "--state"};
        } else {
            return status;
        }
        auto r = query(s, argv);
        // firewalld ends with a non-zero status when it is stopped.
        if (argv[0] == "firewall-cmd" && r.output.find("not running") != std::string::npos)
            return status;
        failOnStatus(r, argv[0]);
        print("Linux firewall result: " + r.output + "\n");
        // "Open" means the tool is inactive or its text shows port 69. "Status: active" plus a
        // "69/udp ALLOW" line leaves the status off; "Status: active" alone, or firewalld's
        // "running", sets it to true.
        const bool open = r.output.find("inactive") != std::string::npos ||
                          r.output.find(":69") != std::string::npos ||
                          (argv[0] == "ufw" && ufwAllowsTftp(r.output));
        if (!open) {
            logger.warning("Your port connection is inActive");
            status[0].second = true;
        }
        return status;
    }
    if (os == "Darwin") {
        auto r = query(s, {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"});
        failOnStatus(r, "socketfilterfw");
        if (r.output.find("enabled") != std::string::npos) {
            logger.warning("Your firewall is Active");
            status[0].second = true;
        }
    }
    return status;
}

}  // namespace qrn::dfu

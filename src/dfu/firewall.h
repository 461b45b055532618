// Probe of the host's firewall, used only to word the hint of a failed upload.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

namespace qrn::dfu {

// Entries in order: "private", "public" on Windows, "firewall" elsewhere.
using FirewallStatus = std::vector<std::pair<std::string, bool>>;

struct CommandResult {
    bool started = false;  // false: the program could not be run (not installed, ...)
    bool timedOut = false;
    int exitStatus = -1;
    std::string output;  // standard output
};

// What the probe takes from the host; tests replace each part.
struct FirewallSeams {
    std::function<std::string()> osName;  // "Linux", "Windows", "Darwin", ...
    // Text of the os-release file, none when there is none.
    std::function<std::optional<std::string>()> osRelease;
    // Runs argv (no shell) with a time limit.
    std::function<CommandResult(const std::vector<std::string>&, double)> run;
    std::function<void(const std::string&)> print;  // console lines
    double timeLimit = 10;
};

FirewallSeams defaultFirewallSeams();

// The freedesktop os-release format: KEY=value lines, values optionally quoted; comments
// and lines without "=" are skipped.
std::map<std::string, std::string> parseOsRelease(const std::string& text);

// Runs a program by argv without a shell; kills it (by its pid) after `timeLimit` s.
CommandResult runCommand(const std::vector<std::string>& argv, double timeLimit);

// Raises Error(OSError) when a query that should tell cannot be run or ends in error;
// output it cannot read counts as "off" (it never reports a firewall it did not see).
FirewallStatus getCurrentFirewall(const FirewallSeams& seams, const Logger& logger);

}  // namespace qrn::dfu

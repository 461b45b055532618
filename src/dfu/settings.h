// Process-wide settings and seams of the firmware update: the key prefix, ports, the
// pause and console hooks (tests never sleep) and the firewall probe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dfu/firewall.h"

namespace qrn::dfu {

inline constexpr const char* kKeyPrefixEnv = "QRNCORE_DFU_KEY_PREFIX";

// The 8-digit key prefix of container digests: the override when set, else the
// environment variable. None while neither holds exactly 8 decimal digits.
std::optional<std::string> keyPrefix();
// Overrides the environment variable (none: the environment decides).
void setKeyPrefixOverride(std::optional<std::string> prefix);

int tftpPort();
void setTftpPort(int port);  // 1..65535, else ValueError

// Pauses of the update (reboot and update waits, progress steps, reconnection pauses).
void setSleeper(std::function<void(double)> fn);  // null: real sleeping
void pause(double seconds);
// Console text (progress, firewall findings); null: the process's standard output.
void setConsoleWriter(std::function<void(const std::string&)> fn);
void writeConsole(const std::string& text);
// The firewall probe used by the upload; null: the real one.
void setFirewallSeams(std::optional<FirewallSeams> seams);
FirewallSeams firewallSeams();

}  // namespace qrn::dfu

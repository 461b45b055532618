// The checks of outside text: what reads as a version, and the state letter of a firewall
// profile, for ordinary, malformed and very long input.
#include <gtest/gtest.h>

#include <string>

#include "dfu/text_checks.h"

using namespace qrn::dfu;

TEST(DfuTextChecks, VersionTexts) {
    const std::string longest = "1" + std::string(kMaxVersionText - 1, '2');
    const struct {
        std::string text;
        bool version;
    } cases[] = {
        {"1.2.3", true},
        {"v1", true},
        {"V10.0.12", true},
        {"0", true},
        {longest, true},
        {longest + "3", false},
        {"", false},
        {"v", false},
        {"1.", false},
        {".1", false},
        {"1..2", false},
        {"vv1", false},
        {"1.2 ", false},
        {" 1.2", false},
        {"1.2a", false},
        {"1.-2", false},
        {"garbage", false},
        {std::string(40000, '1'), false},
        {std::string(1 << 20, '.'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looksLikeVersion(c.text), c.version) << c.text.substr(0, 80);
}

TEST(DfuTextChecks, FirewallStateLetter) {
    const struct {
        std::string output;
        std::optional<char> letter;
    } cases[] = {
        {"Public Profile Settings:\n----\nState                 ON\n", 'N'},
        {"State OFF\r\n", 'F'},
        {"State\n", std::nullopt},
        {"no such word", std::nullopt},
        {"States ON", 's'},              // the run of letters starts right after "State"
        {"State ON\nState OFF\n", 'N'},  // the first one decides
        {"State " + std::string(1 << 20, 'O') + "N", 'N'},
        {"State" + std::string(1 << 20, ' ') + "ON", 'N'},
        {std::string(1 << 20, 'S') + "tate", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firewallStateLetter(c.output), c.letter) << c.output.substr(0, 60);
}

// The firewall probe's own command runner: argv without a shell, output, exit status and
// the time limit; and the probe's choices through its seams.
#include <gtest/gtest.h>

#include <chrono>

#include "core/errors.h"
#include "core/log.h"
#include "dfu/firewall.h"

using namespace qrn;
using namespace qrn::dfu;

// The arguments hold a space, a variable reference and a semicolon, all of which a shell would act
// on. Getting them back unchanged proves each element of the list reaches the program as one
// argument.
TEST(DfuFirewall, RunnerTakesArgvWithoutAShell) {
    CommandResult r = runCommand({"printf", "%s|%s", "a b", "$HOME;x"}, 5);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "a b|$HOME;x");  // nothing expanded or split
    EXPECT_EQ(runCommand({"false"}, 5).exitStatus, 1);
    EXPECT_FALSE(runCommand({"/nonexistent/qrn-firewall-tool"}, 5).started);
}

TEST(DfuFirewall, RunnerEndsAProgramPastItsTimeLimit) {
    auto t0 = std::chrono::steady_clock::now();
    CommandResult r = runCommand({"sleep", "30"}, 0.2);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    // The bound is loose enough for a slow machine yet far below 30, so a runner that waited for
    // the program to finish would still fail.
    EXPECT_LT(took, 10.0);
}

TEST(DfuFirewall, ProbeChoosesTheQueryByDistribution) {
    std::vector<std::vector<std::string>> ran;
    FirewallSeams s;
    s.osName = [] { return std::string("Linux"); };
    std::string release;
    // The seams capture by reference, so assigning release or answer later changes what the next
    // probe sees without new seams.
    s.osRelease = [&]() -> std::optional<std::string> { return release; };
    CommandResult answer{true, false, 0, "Status: active\n22/tcp ALLOW Anywhere\n"};
    s.run = [&](const std::vector<std::string>& argv, double) {
        ran.push_back(argv);
        return answer;
    };
    Logger logger("DFU");
    release = "ID=ubuntu\n";
    EXPECT_TRUE(getCurrentFirewall(s, logger).at(0).second);
    release = "ID=debian\nPRETTY_NAME=\"Debian\"\n";
    EXPECT_FALSE(getCurrentFirewall(s, logger).at(0).second);
    // Two probes have run but only one command: the Debian release gives false without a query.
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], (std::vector<std::string>{"ufw", "status"}));
    release = "ID=ubuntu\n";
    // A query that started but timed out has to raise an error, since its empty output says
    // nothing about the firewall's state.
    answer = CommandResult{true, true, -1, ""};
    EXPECT_THROW(getCurrentFirewall(s, logger), Error);
}

/*
 * Drives NetshSetup through a FakeProcessRunner that records each command and plays back set
 * answers. The tests check the exact netsh argument lists, that only the address step can fail,
 * and that the rule is re-added on every call. They also check that WintunCreateError names the
 * adapter and step while keeping the cause matchable.
 */
#include "platform/windows/address_setup.h"

#include <gtest/gtest.h>

#include "platform/process_runner_fake.h"

namespace torvik::platform {
namespace {

// Written out in full rather than taken from NetshFirewallRuleCommand, so that a change to the
// real command shows up as a failure.
const Command kFirewallRule{"netsh",
                            {"advfirewall", "firewall", "add", "rule", "name=torvik-icmp-in",
                             "protocol=icmpv4:8,any", "dir=in", "action=allow", "profile=any"}};

// Builds the expected address command from plain strings, so that the mask text is checked against
// values written by hand.
Command SetAddress(const std::string& name, const std::string& addr, const std::string& mask) {
  return {"netsh",
          {"interface", "ipv4", "set", "address", "name=" + name, "source=static", "addr=" + addr,
           "mask=" + mask, "gwmetric=0"}};
}

TEST(NetshSetupTest, SetsTheHostAddressWithItsMaskThenAddsTheFirewallRule) {
  struct Case {
    const char* cidr;
    Command expected;
  };
  for (const Case& c : {
           Case{"10.66.0.7/24", SetAddress("torvik7", "10.66.0.7", "255.255.255.0")},
           Case{"10.66.0.7/16", SetAddress("torvik7", "10.66.0.7", "255.255.0.0")},
           Case{"10.66.0.7/32", SetAddress("torvik7", "10.66.0.7", "255.255.255.255")},
       }) {
    SCOPED_TRACE(c.cidr);
    FakeProcessRunner runner;
    EXPECT_FALSE(NetshSetup(runner, "torvik7", c.cidr));
    auto calls = runner.Calls();
    // Exactly two commands are run: the address first, then the firewall rule.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, c.expected);
    EXPECT_EQ(calls[0].capture, Capture::kStdoutAndStderr);
    EXPECT_EQ(calls[1].command, kFirewallRule);
  }
}

TEST(NetshSetupTest, FailuresOfTheAddressStepAreReportedTheFirewallStepIgnored) {
  FakeProcessRunner bad_cidr;
  // Text without a "/prefix" fails in ParseCIDR, so no netsh call is recorded at all.
  EXPECT_EQ(NetshSetup(bad_cidr, "torvik7", "10.66.0.7").Text(),
            "parse cidr: invalid CIDR address: 10.66.0.7");
  EXPECT_TRUE(bad_cidr.Calls().empty());

  FakeProcessRunner refused;
  // The netsh reason is wrapped in CRLFs and padded with spaces; the expected text shows it
  // trimmed after "exit status 1: ".
  refused.AnswerExit(1,
                     "\r\n  The filename, directory name, or volume label syntax is "
                     "incorrect.\r\n\r\n");
  EXPECT_EQ(NetshSetup(refused, "torvik7", "10.66.0.7/24").Text(),
            "netsh set address: exit status 1: The filename, directory name, or volume label "
            "syntax is incorrect.");
  // A single answer is enough, because the failed address step returns before the rule command.
  EXPECT_EQ(refused.Calls().size(), 1u);  // no firewall rule after a failed address

  FakeProcessRunner missing;
  missing.AnswerNotFound("netsh");
  // When netsh cannot be started, its output is empty, so the message ends in a bare ": ".
  EXPECT_EQ(NetshSetup(missing, "torvik7", "10.66.0.7/24").Text(),
            "netsh set address: exec: \"netsh\": no such file or directory: ");

  FakeProcessRunner firewall_fails;
  // The address step succeeds and the firewall step exits 1, yet NetshSetup still reports no
  // error.
  firewall_fails.AnswerExit(0);
  firewall_fails.AnswerExit(1, "The requested operation requires elevation.");
  EXPECT_FALSE(NetshSetup(firewall_fails, "torvik7", "10.66.0.7/24"));
}

TEST(NetshSetupTest, EverySetupAddsTheRuleAgain) {
  FakeProcessRunner runner;
  EXPECT_FALSE(NetshSetup(runner, "torvik7", "10.66.0.7/24"));
  EXPECT_FALSE(NetshSetup(runner, "torvik9", "10.66.0.9/24"));
  auto commands = runner.Commands();
  ASSERT_EQ(commands.size(), 4u);
  // Each set-up issues the same rule again; the commands at index 1 and 3 are identical.
  EXPECT_EQ(commands[1], kFirewallRule);
  EXPECT_EQ(commands[3], kFirewallRule);
}

TEST(WintunCreateErrorTest, NamesTheAdapterAndTheFailedStep) {
  const Error cause = Error::New("The specified module could not be found.");
  EXPECT_EQ(WintunCreateError("torvik7", WintunStep::kLoadLibrary, cause).Text(),
            "create TUN \"torvik7\": Unable to load library: The specified module could not "
            "be found.");
  EXPECT_EQ(WintunCreateError("tun0", WintunStep::kCreateAdapter, cause).Text(),
            "create TUN \"tun0\": Error creating interface: The specified module could not be "
            "found.");
  const Error err = WintunCreateError("torvik7", WintunStep::kStartSession, cause);
  EXPECT_EQ(err.Text(),
            "create TUN \"torvik7\": Error starting session: The specified module could not be "
            "found.");
  // Is() sees the cause through both wrapping layers.
  EXPECT_TRUE(err.Is(cause));
}

}  // namespace
}  // namespace torvik::platform

/*
 * Tests the firewall helpers against fixed listings and a FakeProcessRunner, on which the tests
 * queue exit codes and outputs and whose recorded commands they compare. The parsing tests feed
 * nft ruleset text directly to NftChainsNeedingIcmpRule and NftIcmpRules, and `iptables -S` output
 * to IptablesInputFilters. The AllowIcmpEcho and RemoveIcmpEcho tests check the exact sequence of
 * commands for each answer pattern, including the fallback from nft to iptables and the bound on
 * iptables deletions.
 */
#include "platform/linux/tun_firewall.h"

#include <gtest/gtest.h>

#include "platform/process_runner_fake.h"

namespace torvik::platform {
namespace {

// The filter of a typical host: a drop policy in inet filter, plus tables of other tools.
constexpr const char* kRuleset = R"(table inet filter {
	set allowed {
		type ipv4_addr
		elements = { 10.0.0.1,
			     10.0.0.2 }
	}

	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
		iifname "lo" accept
	}

	chain forward {
		type filter hook forward priority filter; policy drop;
	}

	chain output {
		type filter hook output priority filter; policy accept;
	}
}
table ip nat {
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
	}
}
table ip6 filter6 {
	chain input {
		type filter hook input priority filter; policy drop;
	}
}
table ip firewalld {
	chain filter_INPUT {
		type filter hook input priority filter + 10; policy accept;
		ct state established,related accept
		reject with icmpx admin-prohibited
	}
	chain open_input {
		type filter hook input priority filter; policy accept;
		iifname "lo" accept
	}
}
)";

// From kRuleset, only inet filter input (drop policy) and ip firewalld filter_INPUT (reject rule)
// qualify. The forward and output chains hook elsewhere, nat only accepts, ip6 filter6 is not an
// IPv4 family, and open_input neither drops nor rejects.
TEST(NftChainsNeedingIcmpRuleTest, PicksTheIPv4InputFiltersThatDropSomething) {
  EXPECT_EQ(
      NftChainsNeedingIcmpRule(kRuleset, "torvik7"),
      (std::vector<NftChain>{{"inet", "filter", "input"}, {"ip", "firewalld", "filter_INPUT"}}));
  EXPECT_TRUE(NftChainsNeedingIcmpRule("", "torvik7").empty());
  // This chain never closes, so on_end never runs and nothing is reported.
  EXPECT_TRUE(NftChainsNeedingIcmpRule("table inet filter {\n\tchain input {", "x").empty());
}

TEST(NftChainsNeedingIcmpRuleTest, ChainsThatHoldOurRuleAreLeftAlone) {
  const std::string with_rule = R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		iifname "torvik7" icmp type echo-request accept
	}
}
)";
  // The exact rule line for torvik7 marks the chain as served. The same chain still needs the rule
  // for torvik8, whose text differs.
  EXPECT_TRUE(NftChainsNeedingIcmpRule(with_rule, "torvik7").empty());
  EXPECT_EQ(NftChainsNeedingIcmpRule(with_rule, "torvik8"),
            (std::vector<NftChain>{{"inet", "filter", "input"}}));
}

// An accept policy alone, or no output at all, means no filtering. A drop policy, or any appended
// rule, counts as filtering.
TEST(IptablesInputFiltersTest, APolicyOtherThanAcceptOrAnyRuleFilters) {
  EXPECT_FALSE(IptablesInputFilters("-P INPUT ACCEPT\n"));
  EXPECT_FALSE(IptablesInputFilters(""));
  EXPECT_TRUE(IptablesInputFilters("-P INPUT DROP\n"));
  EXPECT_TRUE(IptablesInputFilters("-P INPUT ACCEPT\n-A INPUT -j ufw-before-input\n"));
}

// The inserts follow the order of the chains in the ruleset text.
TEST(AllowIcmpEchoTest, InsertsTheRuleIntoEveryFilteringNftChain) {
  FakeProcessRunner runner;
  runner.AnswerExit(0, kRuleset);
  AllowIcmpEcho(runner, "torvik7");
  EXPECT_EQ(runner.Commands(), (std::vector<Command>{
                                   {"nft", {"list", "ruleset"}},
                                   {"nft",
                                    {"insert", "rule", "inet", "filter", "input", "iifname",
                                     "\"torvik7\"", "icmp", "type", "echo-request", "accept"}},
                                   {"nft",
                                    {"insert", "rule", "ip", "firewalld", "filter_INPUT", "iifname",
                                     "\"torvik7\"", "icmp", "type", "echo-request", "accept"}},
                               }));
}

// Four hosts without nft, one per answer pattern, each checked by the commands it ran.
TEST(AllowIcmpEchoTest, FallsBackToIptablesAndAddsTheRuleOnce) {
  const Command list{"iptables", {"-w", "5", "-S", "INPUT"}};
  const Command check{"iptables",
                      {"-w", "5", "-C", "INPUT", "-i", "torvik7", "-p", "icmp", "--icmp-type",
                       "echo-request", "-j", "ACCEPT"}};
  const Command insert{"iptables",
                       {"-w", "5", "-I", "INPUT", "1", "-i", "torvik7", "-p", "icmp", "--icmp-type",
                        "echo-request", "-j", "ACCEPT"}};
  const Command nft{"nft", {"list", "ruleset"}};

  // nft is not found, the DROP policy filters, and the check exits 1, so the insert runs.
  FakeProcessRunner missing_rule;
  missing_rule.AnswerNotFound("nft");
  missing_rule.AnswerExit(0, "-P INPUT DROP\n");
  missing_rule.AnswerExit(1, "iptables: Bad rule (does a matching rule exist in that chain?).");
  AllowIcmpEcho(missing_rule, "torvik7");
  EXPECT_EQ(missing_rule.Commands(), (std::vector<Command>{nft, list, check, insert}));
  // Every tool has a deadline, and iptables waits at most 5 s for the lock ("-w 5").
  for (const auto& call : missing_rule.Calls()) EXPECT_EQ(call.timeout, kFirewallToolTimeout);

  // Check exit 0 means the rule is present, so no insert follows.
  FakeProcessRunner rule_present;
  rule_present.AnswerNotFound("nft");
  rule_present.AnswerExit(0, "-P INPUT DROP\n");
  rule_present.AnswerExit(0);
  AllowIcmpEcho(rule_present, "torvik7");
  EXPECT_EQ(rule_present.Commands(), (std::vector<Command>{nft, list, check}));

  // An accept policy with no rules stops after the listing.
  FakeProcessRunner open_host;
  open_host.AnswerNotFound("nft");
  open_host.AnswerExit(0, "-P INPUT ACCEPT\n");
  AllowIcmpEcho(open_host, "torvik7");
  EXPECT_EQ(open_host.Commands(), (std::vector<Command>{nft, list}));

  // Without iptables the listing fails, and nothing more runs.
  FakeProcessRunner no_firewall;
  no_firewall.AnswerNotFound("nft");
  no_firewall.AnswerNotFound("iptables");
  AllowIcmpEcho(no_firewall, "torvik7");
  EXPECT_EQ(no_firewall.Commands(), (std::vector<Command>{nft, list}));
}

TEST(AllowIcmpEchoTest, OddInterfaceNamesNeverReachAFirewallTool) {
  // Each name fails IsPlainName, whether for being empty or for a space, quote, semicolon or
  // newline. Not even the nft listing runs.
  for (const char* name : {"", "torvik 7", "a\"b", "x;y", "tor\nvik"}) {
    FakeProcessRunner runner;
    AllowIcmpEcho(runner, name);
    EXPECT_TRUE(runner.Calls().empty()) << name;
  }
}

// `nft -a list ruleset` of a host where two copies of our rule for torvik7 stand (one left
// by an older version), one for torvik8, and look-alikes that are not ours.
constexpr const char* kRulesetWithHandles = R"(table inet filter { # handle 3
	chain input { # handle 1
		type filter hook input priority filter; policy drop;
		iifname "torvik7" icmp type echo-request accept # handle 12
		iifname "torvik8" icmp type echo-request accept # handle 13
		iifname "torvik7" icmp type echo-request accept # handle 9
		iifname "torvik7" icmp type echo-request accept comment "admin" # handle 10
		iifname "torvik70" icmp type echo-request accept # handle 11
	}
}
table ip6 filter6 { # handle 4
	chain input { # handle 1
		iifname "torvik7" icmp type echo-request accept # handle 2
	}
}
table ip firewalld { # handle 5
	chain filter_INPUT { # handle 7
		iifname "torvik7" icmp type echo-request accept # handle 31
	}
}
)";

TEST(RemoveIcmpEchoTest, DeletesEveryCopyOfOurNftRuleByItsHandle) {
  // Only handles 12, 9 and 31 match. Handle 13 is for torvik8, 10 carries a comment, 11 is
  // torvik70, and 2 sits in an ip6 table.
  EXPECT_EQ(NftIcmpRules(kRulesetWithHandles, "torvik7"),
            (std::vector<NftRule>{{{"inet", "filter", "input"}, "12"},
                                  {{"inet", "filter", "input"}, "9"},
                                  {{"ip", "firewalld", "filter_INPUT"}, "31"}}));
  EXPECT_TRUE(NftIcmpRules(kRulesetWithHandles, "torvik9").empty());
  // Without handles (a plain `nft list ruleset`) nothing can be named for deletion.
  EXPECT_TRUE(NftIcmpRules(kRuleset, "torvik7").empty());

  // Removing torvik8 deletes only handle 13, leaving the torvik7 copies alone.
  FakeProcessRunner runner;
  runner.AnswerExit(0, kRulesetWithHandles);
  RemoveIcmpEcho(runner, "torvik8");
  EXPECT_EQ(runner.Commands(),
            (std::vector<Command>{
                {"nft", {"-a", "list", "ruleset"}},
                {"nft", {"delete", "rule", "inet", "filter", "input", "handle", "13"}}}));
}

TEST(RemoveIcmpEchoTest, WithoutNftDeletesTheIptablesRuleWhileItIsThere) {
  const Command nft{"nft", {"-a", "list", "ruleset"}};
  const Command check{"iptables",
                      {"-w", "5", "-C", "INPUT", "-i", "torvik7", "-p", "icmp", "--icmp-type",
                       "echo-request", "-j", "ACCEPT"}};
  const Command remove{"iptables",
                       {"-w", "5", "-D", "INPUT", "-i", "torvik7", "-p", "icmp", "--icmp-type",
                        "echo-request", "-j", "ACCEPT"}};
  struct Case {
    const char* what;
    std::vector<int> answers;  // exit codes after nft's "not found"
    std::vector<Command> commands;
  };
  for (const Case& c : {
           // "two copies" answers check 0 and delete 0 twice, then check 1 ends the loop. "a
           // deletion that fails" stops at the delete's exit 4.
           Case{"no rule", {1}, {nft, check}},
           Case{"two copies", {0, 0, 0, 0, 1}, {nft, check, remove, check, remove, check}},
           Case{"a deletion that fails", {0, 4}, {nft, check, remove}},
       }) {
    SCOPED_TRACE(c.what);
    FakeProcessRunner runner;
    runner.AnswerNotFound("nft");
    for (int code : c.answers) runner.AnswerExit(code);
    RemoveIcmpEcho(runner, "torvik7");
    EXPECT_EQ(runner.Commands(), c.commands);
  }

  // A rule that deletion never takes away (a broken tool) ends the loop too.
  FakeProcessRunner stuck;
  stuck.AnswerNotFound("nft");
  RemoveIcmpEcho(stuck, "torvik7");
  EXPECT_EQ(stuck.Commands().size(), 1u + 2u * kMaxIptablesCopies);
}

}  // namespace
}  // namespace torvik::platform

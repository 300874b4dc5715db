#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "platform/process_runner.h"

// Letting the peers' reachability pings in on Linux: when a host firewall filters incoming
// traffic, one rule per adapter accepts ICMP echo requests arriving on it. nftables is
// preferred (it also shows the tables of iptables-nft, ufw and firewalld); legacy iptables
// is the fallback. Rules already in place are not added again, and the adapter helper removes
// its rule when the adapter goes (RemoveIcmpEcho).
namespace torvik::platform {

// How long iptables waits for the lock other firewall tools hold ("-w 5"), and how long any
// firewall tool may run before it is killed.
inline constexpr const char* kIptablesLockWait = "5";
inline constexpr Duration kFirewallToolTimeout = 10s;

// A filter chain of nftables hooked at input, as `nft list ruleset` names it.
struct NftChain {
  std::string family;  // "ip" or "inet"
  std::string table;
  std::string chain;
  bool operator==(const NftChain&) const = default;
};

// The text of our rule as `nft list ruleset` prints it.
std::string NftIcmpRuleText(std::string_view interface);

// The input filter chains of `ruleset` (the output of `nft list ruleset`) that drop or
// reject traffic (by policy or by a rule) and do not hold our rule for `interface` yet.
std::vector<NftChain> NftChainsNeedingIcmpRule(std::string_view ruleset,
                                               std::string_view interface);

// Our rule for an interface where it stands, as `nft -a list ruleset` shows it.
struct NftRule {
  NftChain chain;
  std::string handle;  // decimal
  bool operator==(const NftRule&) const = default;
};

// Every copy of our rule for `interface` in `ruleset` (the output of `nft -a list ruleset`),
// in IPv4 chains whose names need no quoting.
std::vector<NftRule> NftIcmpRules(std::string_view ruleset, std::string_view interface);

Command NftListRulesetCommand();
Command NftListRulesetWithHandlesCommand();
Command NftInsertIcmpRuleCommand(const NftChain& chain, std::string_view interface);
Command NftDeleteRuleCommand(const NftRule& rule);

// Whether `rules` (the output of `iptables -S INPUT`) filter anything: a policy other than
// ACCEPT, or any rule.
bool IptablesInputFilters(std::string_view rules);

Command IptablesListInputCommand();
// Exits with 0 when our rule for `interface` is there.
Command IptablesCheckIcmpRuleCommand(std::string_view interface);
Command IptablesInsertIcmpRuleCommand(std::string_view interface);
Command IptablesDeleteIcmpRuleCommand(std::string_view interface);

// The most copies of the iptables rule RemoveIcmpEcho deletes.
inline constexpr int kMaxIptablesCopies = 16;

// True for names that may appear in a firewall command: letters, digits, '_', '-', '.'.
bool IsPlainName(std::string_view name);

// Adds the rule for `interface` where needed. Every failure is ignored: without the rule
// only the pings of the peers go unanswered.
void AllowIcmpEcho(ProcessRunner& runner, const std::string& interface);

// Removes every copy of the rule for `interface`, with the same tool AllowIcmpEcho would use.
// Failures are ignored: there is nothing else to do about them.
void RemoveIcmpEcho(ProcessRunner& runner, const std::string& interface);

}  // namespace torvik::platform

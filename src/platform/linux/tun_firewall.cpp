/*
 * Builds and runs the firewall commands that let ICMP echo requests in on one interface, and
 * parses the listings those commands print. AllowIcmpEcho first lists the nftables ruleset. If
 * that succeeds, ScanNftChains walks the text chain by chain and NftChainsNeedingIcmpRule picks
 * the chains to insert into. Only if the nft listing fails does it fall back to iptables: it lists
 * INPUT, checks for the rule with -C and inserts it at position 1. RemoveIcmpEcho takes the same
 * two paths, using the handle-annotated nft listing or a bounded iptables check-then-delete loop.
 * Every interface name must pass IsPlainName before any command is built from it.
 */
#include "platform/linux/tun_firewall.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace torvik::platform {
namespace {

// Splits on runs of spaces and tabs and drops empty fields, so "\ttype filter  hook" gives
// {"type", "filter", "hook"}. Newlines are not separators, so callers split the text into lines
// first.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// Only whole fields match. A word glued to punctuation, such as "drop;", is not found here, which
// is why verdicts go through HasVerdict.
bool HasField(const std::vector<std::string_view>& fields, std::string_view word) {
  return std::find(fields.begin(), fields.end(), word) != fields.end();
}

// "drop;" and "drop" both count: policies end with a semicolon.
bool HasVerdict(const std::vector<std::string_view>& fields, std::string_view verdict) {
  return std::any_of(fields.begin(), fields.end(), [&](std::string_view f) {
    // Strips one trailing semicolon, so the field "drop;" from "policy drop;" compares equal to
    // "drop".
    if (!f.empty() && f.back() == ';') f.remove_suffix(1);
    return f == verdict;
  });
}

// The ICMP arguments shared by the iptables check and insert.
void AppendIptablesRule(std::vector<std::string>& args, std::string_view interface) {
  // The same argument sequence follows -C, -I and -D. That way the check finds exactly what the
  // insert added, and the delete removes exactly that rule.
  args.emplace_back("-i");
  args.emplace_back(interface);
  for (std::string_view a : {"-p", "icmp", "--icmp-type", "echo-request", "-j", "ACCEPT"}) {
    args.emplace_back(a);
  }
}

}  // namespace

// Rejects the empty name and any quote, space, semicolon or newline. A name that passes can sit
// inside double quotes in an nft argument and be compared literally against listing text.
bool IsPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string NftIcmpRuleText(std::string_view interface) {
  // This must match, byte for byte, the trimmed line nft prints for the inserted rule.
  // NftChainsNeedingIcmpRule compares whole lines with it, and NftIcmpRules compares line
  // prefixes.
  return Format("iifname \"%s\" icmp type echo-request accept", interface);
}

namespace {

// Walks the chains of `ruleset` (the output of `nft list ruleset`): `on_line(chain, line,
// fields)` for each line inside a chain, then `on_end(chain)` once the chain closes.
template <class OnLine, class OnEnd>
void ScanNftChains(std::string_view ruleset, OnLine on_line, OnEnd on_end) {
  // Depth counts open braces: 0 outside tables, 1 inside a table, 2 inside a chain or a set.
  // Deeper levels, such as a set's element list, are never reported.
  int depth = 0;
  std::string family, table;
  bool in_chain = false;
  NftChain chain;
  size_t pos = 0;
  // The `<=` lets a last line without a trailing newline be processed. An empty ruleset yields one
  // empty line and then stops.
  while (pos <= ruleset.size()) {
    size_t end = ruleset.find('\n', pos);
    if (end == std::string_view::npos) end = ruleset.size();
    // Trimming makes indented rule lines compare equal to NftIcmpRuleText.
    const std::string_view line = TrimAsciiSpace(ruleset.substr(pos, end - pos));
    pos = end + 1;
    const auto fields = Fields(line);

    // Headers are matched before depth is updated. For example, "table inet filter {" is seen at
    // depth 0, and its brace then raises depth to 1.
    if (depth == 0 && fields.size() >= 3 && fields[0] == "table") {
      family = std::string(fields[1]);
      table = std::string(fields[2]);
    } else if (depth == 1 && fields.size() >= 2 && fields[0] == "chain") {
      in_chain = true;
      chain = NftChain{family, table, std::string(fields[1])};
    } else if (in_chain && depth == 2) {
      on_line(chain, line, fields);
    }

    // Every brace on the line counts. "chain input {" takes depth from 1 to 2, and the chain's
    // closing "}" takes it back to 1, which triggers on_end.
    depth += static_cast<int>(std::count(line.begin(), line.end(), '{'));
    depth -= static_cast<int>(std::count(line.begin(), line.end(), '}'));
    // Clamping keeps stray closing braces from leaving depth negative for the following tables.
    if (depth < 0) depth = 0;
    // on_end runs once per closed chain. A chain whose closing brace never arrives gets no on_end,
    // so it is never reported.
    if (in_chain && depth < 2) {
      in_chain = false;
      on_end(chain);
    }
  }
}

// A chain our commands may name: IPv4 traffic, and names without anything to quote.
bool IsOurKindOfChain(const NftChain& chain) {
  // Chains of other families, such as ip6, are skipped. Table and chain names go unquoted into nft
  // arguments, hence the IsPlainName check.
  return (chain.family == "ip" || chain.family == "inet") && IsPlainName(chain.table) &&
         IsPlainName(chain.chain);
}

bool IsDigits(std::string_view text) {
  // A handle must be 1 to 20 digits, enough for any 64-bit unsigned value. Any trailing text after
  // the handle makes the match fail.
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<NftChain> NftChainsNeedingIcmpRule(std::string_view ruleset,
                                               std::string_view interface) {
  std::vector<NftChain> result;
  const std::string own_rule = NftIcmpRuleText(interface);
  // These per-chain flags are reset in on_end, so one chain's lines never affect the next chain.
  bool input_filter = false, filters = false, has_rule = false;
  ScanNftChains(
      ruleset,
      [&](const NftChain&, std::string_view line, const std::vector<std::string_view>& fields) {
        // A header such as "type filter hook input priority filter; policy drop;" sets
        // input_filter here. Through its "drop;" field it also sets filters, on the same line.
        if (HasField(fields, "type") && HasField(fields, "filter") && HasField(fields, "hook") &&
            HasField(fields, "input")) {
          input_filter = true;
        }
        if (HasVerdict(fields, "drop") || HasVerdict(fields, "reject")) filters = true;
        // The whole trimmed line must equal the rule text, so a copy carrying an extra comment
        // does not count as present.
        if (line == own_rule) has_rule = true;
      },
      [&](const NftChain& chain) {
        // In the test ruleset, inet filter input qualifies through its drop policy and ip
        // firewalld filter_INPUT through its reject rule. The ip6 table fails IsOurKindOfChain,
        // and the forward chain does not hook input.
        if (input_filter && filters && !has_rule && IsOurKindOfChain(chain)) {
          result.push_back(chain);
        }
        input_filter = filters = has_rule = false;
      });
  return result;
}

std::vector<NftRule> NftIcmpRules(std::string_view ruleset, std::string_view interface) {
  std::vector<NftRule> result;
  // The " # handle " suffix keeps "torvik70" and rules with a trailing comment from matching the
  // prefix.
  const std::string own_rule = NftIcmpRuleText(interface) + " # handle ";
  ScanNftChains(
      ruleset,
      [&](const NftChain& chain, std::string_view line, const std::vector<std::string_view>&) {
        if (!line.starts_with(own_rule)) return;
        // For example, "... echo-request accept # handle 12" leaves "12".
        const std::string_view handle = line.substr(own_rule.size());
        if (IsDigits(handle) && IsOurKindOfChain(chain)) {
          result.push_back({chain, std::string(handle)});
        }
      },
      [](const NftChain&) {});
  return result;
}

Command NftListRulesetCommand() { return {"nft", {"list", "ruleset"}}; }

// "-a" makes nft append "# handle N" to each rule, which NftIcmpRules needs in order to name rules
// for deletion.
Command NftListRulesetWithHandlesCommand() { return {"nft", {"-a", "list", "ruleset"}}; }

Command NftDeleteRuleCommand(const NftRule& rule) {
  return {"nft",
          {"delete", "rule", rule.chain.family, rule.chain.table, rule.chain.chain, "handle",
           rule.handle}};
}

Command NftInsertIcmpRuleCommand(const NftChain& chain, std::string_view interface) {
  // The double quotes are part of the argument, so nft reads the interface name as a quoted
  // string, as its listing prints it.
  return {"nft",
          {"insert", "rule", chain.family, chain.table, chain.chain, "iifname",
           "\"" + std::string(interface) + "\"", "icmp", "type", "echo-request", "accept"}};
}

// The policy line "-P INPUT ACCEPT" alone does not filter. Any "-A" line counts, even one that
// accepts, as in "-A INPUT -j ufw-before-input".
bool IptablesInputFilters(std::string_view rules) {
  size_t pos = 0;
  while (pos < rules.size()) {
    size_t end = rules.find('\n', pos);
    if (end == std::string_view::npos) end = rules.size();
    const auto fields = Fields(rules.substr(pos, end - pos));
    pos = end + 1;
    // In "-P INPUT DROP", fields[2] is the policy target.
    if (fields.size() >= 3 && fields[0] == "-P" && fields[2] != "ACCEPT") return true;
    if (!fields.empty() && fields[0] == "-A") return true;
  }
  return false;
}

Command IptablesListInputCommand() {
  return {"iptables", {"-w", kIptablesLockWait, "-S", "INPUT"}};
}

Command IptablesCheckIcmpRuleCommand(std::string_view interface) {
  Command command{"iptables", {"-w", kIptablesLockWait, "-C", "INPUT"}};
  AppendIptablesRule(command.args, interface);
  return command;
}

Command IptablesInsertIcmpRuleCommand(std::string_view interface) {
  // Position 1 puts the rule at the head of INPUT, before any rule that would drop the ping.
  Command command{"iptables", {"-w", kIptablesLockWait, "-I", "INPUT", "1"}};
  AppendIptablesRule(command.args, interface);
  return command;
}

Command IptablesDeleteIcmpRuleCommand(std::string_view interface) {
  Command command{"iptables", {"-w", kIptablesLockWait, "-D", "INPUT"}};
  AppendIptablesRule(command.args, interface);
  return command;
}

void AllowIcmpEcho(ProcessRunner& runner, const std::string& interface) {
  // No command at all runs for a name that fails IsPlainName.
  if (!IsPlainName(interface)) return;
  const RunOptions options{.capture = Capture::kStdout, .timeout = kFirewallToolTimeout};
  // Whether this listing succeeds decides the tool. Any error here, including nft being absent,
  // leads to iptables.
  auto ruleset = runner.Run(NftListRulesetCommand(), options);
  if (!ruleset.error) {
    for (const auto& chain : NftChainsNeedingIcmpRule(ruleset.output, interface)) {
      runner.Run(NftInsertIcmpRuleCommand(chain, interface), options);
    }
    // After a successful nft listing, iptables is never tried, even if every insert fails.
    return;
  }
  auto rules = runner.Run(IptablesListInputCommand(), options);
  // Nothing is added when the listing fails or INPUT accepts everything.
  if (rules.error || !IptablesInputFilters(rules.output)) return;
  // Exit 0 from -C means the rule already exists. Any failure, whether the rule is missing or the
  // tool errs, goes on to the insert.
  if (!runner.Run(IptablesCheckIcmpRuleCommand(interface), options).error) {
    return;
  }
  runner.Run(IptablesInsertIcmpRuleCommand(interface), options);
}

void RemoveIcmpEcho(ProcessRunner& runner, const std::string& interface) {
  if (!IsPlainName(interface)) return;
  const RunOptions options{.capture = Capture::kStdout, .timeout = kFirewallToolTimeout};
  // The handles are needed because nft deletes rules by handle.
  auto ruleset = runner.Run(NftListRulesetWithHandlesCommand(), options);
  if (!ruleset.error) {
    for (const NftRule& rule : NftIcmpRules(ruleset.output, interface)) {
      runner.Run(NftDeleteRuleCommand(rule), options);
    }
    return;
  }
  // Each deletion takes one copy; the bound only ends the loop when a deletion keeps failing.
  for (int i = 0; i < kMaxIptablesCopies; ++i) {
    // The loop stops once the check fails (the rule is gone) or a delete fails. At most 1 + 2 *
    // kMaxIptablesCopies commands run in all.
    if (runner.Run(IptablesCheckIcmpRuleCommand(interface), options).error) return;
    if (runner.Run(IptablesDeleteIcmpRuleCommand(interface), options).error) return;
  }
}

}  // namespace torvik::platform

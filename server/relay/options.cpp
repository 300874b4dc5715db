/*
 * Parses torvik-relay's command line into one of three commands and loads the token secret.
 * ParseCommandLine picks help, issue-token or serve from the first argument; serve is the default
 * when no subcommand word is given. A CommandLineScanner then yields name and value pairs, which
 * ParseServe or ParseIssueToken check in turn, returning the first error. Rules that span options
 * are checked after the loop: for serve the TLS pair and the plain ws rule, for issue-token the
 * required claims. LoadSecret stands apart and takes the secret from a file with no group or other
 * permission bits, or else from an environment value.
 */
#include "options.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/command_line.h"
#include "base/format.h"
#include "net/client_address.h"

namespace torvik::relay {
namespace {

// LoadSecret refuses shorter secrets, whatever their source.
constexpr size_t kMinSecretBytes = 16;
// More connections in set-up than this would be descriptors the system does not give anyway.
constexpr int64_t kMaxSetUpCap = 1 << 20;

// Accepts only a whole decimal integer in [min, max] and sets *out only then. An empty text, a
// suffix where from_chars stops ("16k" stops at k), an overflow or a value out of range all give
// the same message.
Error ParseInt(std::string_view name, std::string_view text, int64_t min, int64_t max,
               int64_t* out) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return Errorf("%s: %q is not a number from %d to %d", name, text, min, max);
  }
  *out = value;
  return Error();
}

// start is 1 after "serve" and 0 when there is no subcommand word; --insecure-ws is declared as
// the one option that takes no value.
Result<Command> ParseServe(const std::vector<std::string>& args, size_t start) {
  ServeCommand command;
  bool insecure_ws = false;
  CommandLineScanner reader(args, start, {"--insecure-ws"});
  std::string name, value;
  for (;;) {
    auto more = reader.Next(&name, &value);
    if (!more) return more.error();
    if (!*more) break;
    if (name == "--listen") {
      // Checked here so a bad value is reported under --listen, but the text is what gets stored.
      if (auto endpoint = ParseListenAddress(value); !endpoint) return endpoint.error();
      command.server.listen = value;
    } else if (name == "--tls-cert") {
      command.server.tls_cert_file = value;
    } else if (name == "--tls-key") {
      command.server.tls_key_file = value;
    } else if (name == "--insecure-ws") {
      insecure_ws = true;
    } else if (name == "--threads") {
      int64_t threads = 0;
      if (auto err = ParseInt(name, value, 1, 256, &threads)) return err;
      command.server.threads = static_cast<int>(threads);
    } else if (name == "--max-setups-per-address" || name == "--max-setups") {
      size_t& field = name == "--max-setups" ? command.server.max_setups
                                             : command.server.max_setups_per_address;
      int64_t cap = 0;
      if (auto err = ParseInt(name, value, 1, kMaxSetUpCap, &cap)) return err;
      field = static_cast<size_t>(cap);
    } else if (name == "--trusted-proxy") {
      auto range = net::ParseAddressRange(value);
      if (!range) return Errorf("--trusted-proxy: %w", range.error());
      // Each --trusted-proxy appends a range, so repeats add up in command-line order.
      command.server.trusted_proxies.push_back(*range);
    } else if (name == "--secret-file") {
      command.secret_file = value;
    } else {
      return UnknownOption(name);
    }
  }
  // One TLS file without the other is refused.
  if (command.server.tls_cert_file.empty() != command.server.tls_key_file.empty()) {
    return Error::New("--tls-cert and --tls-key go together");
  }
  // Tokens travel in the hello message: without TLS anyone on the path could read and reuse
  // them. On loopback there is no such path.
  auto endpoint = ParseListenAddress(command.server.listen);
  if (!endpoint) return endpoint.error();
  // Any one of TLS, --insecure-ws or a loopback listen address lifts the refusal.
  if (command.server.tls_cert_file.empty() && !insecure_ws && !IsLoopback(endpoint->address())) {
    return Errorf(
        "refusing plain ws on %s: relay tokens would cross the network in the clear; give "
        "--tls-cert and --tls-key, listen on a loopback address, or pass --insecure-ws",
        command.server.listen);
  }
  return command;
}

// Required claims are checked after the loop, so the options may come in any order.
Result<Command> ParseIssueToken(const std::vector<std::string>& args, size_t start) {
  IssueTokenCommand command;
  CommandLineScanner reader(args, start);
  std::string name, value;
  for (;;) {
    auto more = reader.Next(&name, &value);
    if (!more) return more.error();
    if (!*more) break;
    if (name == "--room") {
      command.claims.room = value;
    } else if (name == "--user") {
      command.claims.user = value;
    } else if (name == "--ip") {
      // --ip must be an IPv4 prefix with a length, but the claim keeps the text as given.
      if (auto prefix = ParseIpv4Prefix(value); !prefix) return prefix.error();
      command.claims.ip = value;
    } else if (name == "--capacity") {
      // Parses straight into the claim. capacity stays 0 when the option is absent, which the
      // check below catches.
      if (auto err = ParseInt(name, value, 1, 1 << 20, &command.claims.capacity)) return err;
    } else if (name == "--ttl") {
      if (auto err =
              ParseInt(name, value, 1, int64_t{10} * 365 * 24 * 3600, &command.ttl_seconds)) {
        return err;
      }
    } else if (name == "--secret-file") {
      command.secret_file = value;
    } else {
      return UnknownOption(name);
    }
  }
  // Checked in the order room, user, ip, so the first one missing is the one reported.
  for (auto [option, text] : {std::pair{"--room", &command.claims.room},
                              {"--user", &command.claims.user},
                              {"--ip", &command.claims.ip}}) {
    if (text->empty()) return Errorf("issue-token needs %s", option);
  }
  if (command.claims.capacity == 0) return Error::New("issue-token needs --capacity");
  return command;
}

}  // namespace

const char kUsage[] =
    "usage: torvik-relay [serve] [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                    [--insecure-ws] [--threads N] [--secret-file FILE]\n"
    "                    [--max-setups-per-address N] [--max-setups N]\n"
    "                    [--trusted-proxy CIDR]...\n"
    "       torvik-relay issue-token --room ID --user NAME --ip A.B.C.D/LEN --capacity N\n"
    "                    [--ttl SECONDS] [--secret-file FILE]\n"
    "\n"
    "The relay token secret is read from --secret-file or from the environment variable\n"
    "TORVIK_RELAY_SECRET. serve listens on 127.0.0.1:8080 unless told otherwise and prints\n"
    "\"listening on HOST:PORT\" as its first line; SIGINT or SIGTERM stop it. Without TLS it\n"
    "listens only on loopback addresses unless --insecure-ws is given.\n"
    "\n"
    "  --threads N                 threads serving connections (default one per core)\n"
    "  --max-setups-per-address N  connections from one address (an IPv6 one: its /64)\n"
    "                              still in their set-up (TLS, upgrade, hello, join) at\n"
    "                              once (default 16); one more is closed as soon as it\n"
    "                              is accepted\n"
    "  --max-setups N              such connections from all addresses (default 1024)\n"
    "  --trusted-proxy CIDR        a proxy in front of the relay (10.0.0.0/8, ::1, ...;\n"
    "                              repeatable): a connection from it is the client its\n"
    "                              X-Forwarded-For header names, in log lines and set-up\n"
    "                              counts; from any other address the header is ignored\n";

Result<Command> ParseCommandLine(const std::vector<std::string>& args) {
  // Help is recognised only as the first argument.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    return Command(HelpCommand{});
  }
  if (!args.empty() && args[0] == "issue-token") return ParseIssueToken(args, 1);
  if (!args.empty() && args[0] == "serve") return ParseServe(args, 1);
  // Without a subcommand word the whole list is read as serve options.
  return ParseServe(args, 0);
}

Result<std::string> LoadSecret(const std::string& secret_file, const char* env_value) {
  std::string secret;
  if (!secret_file.empty()) {
    // The file is opened before the mode check, so a missing or unreadable file reports "cannot
    // open it" first.
    std::ifstream in(secret_file, std::ios::binary);
    if (!in) return Errorf("read secret file %q: cannot open it", secret_file);
    struct stat info {};
    // Any group or other bit refuses the file: 0640 and 0604 fail, while 0600, 0400 and 0700 pass.
    // If stat itself fails, the check is skipped.
    if (::stat(secret_file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
      return Errorf(
          "secret file %q is open to other users (mode %03o): anyone who reads it can mint "
          "tokens; run chmod 600 on it",
          secret_file, info.st_mode & 0777);
    }
    std::ostringstream content;
    content << in.rdbuf();
    secret = content.str();
    // Trailing spaces, tabs, CRs and LFs are dropped, so a file ending in a newline gives the same
    // secret as the variable. A file of only white space becomes empty and fails the length check.
    while (!secret.empty() &&
           std::string_view(" \t\r\n").find(secret.back()) != std::string_view::npos) {
      secret.pop_back();
    }
  } else if (env_value) {
    secret = env_value;
  } else {
    return Error::New("no relay token secret: pass --secret-file or set TORVIK_RELAY_SECRET");
  }
  // The length is counted in bytes, after trimming, for either source.
  if (secret.size() < kMinSecretBytes) {
    return Errorf("the relay token secret is too short: use at least %d bytes", kMinSecretBytes);
  }
  return secret;
}

}  // namespace torvik::relay

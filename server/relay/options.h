#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "server.h"
#include "token.h"

namespace torvik::relay {

// The command lines of torvik-relay:
//
//   torvik-relay [serve] [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
//                [--insecure-ws] [--threads N] [--secret-file FILE]
//                [--max-setups-per-address N] [--max-setups N] [--trusted-proxy CIDR]...
//   torvik-relay issue-token --room ID --user NAME --ip A.B.C.D/LEN --capacity N
//                [--ttl SECONDS] [--secret-file FILE]
//
// The token secret is read from --secret-file or else from TORVIK_RELAY_SECRET. Plain ws
// (no --tls-cert) carries tokens in the clear, so serve refuses it on any address but a
// loopback one unless --insecure-ws says so.
extern const char kUsage[];

struct ServeCommand {
  RelayServerOptions server;  // everything but the secret
  std::string secret_file;
};

struct IssueTokenCommand {
  RelayClaims claims;  // everything but the expiry
  int64_t ttl_seconds = 3600;
  std::string secret_file;
};

struct HelpCommand {};

using Command = std::variant<ServeCommand, IssueTokenCommand, HelpCommand>;

// `args` without the program name. Options take their value as the next argument or after
// "=" (--listen=127.0.0.1:0); --insecure-ws takes none; --trusted-proxy may be repeated.
Result<Command> ParseCommandLine(const std::vector<std::string>& args);

// The secret from `secret_file` (its trailing white space dropped) when one is named,
// otherwise from `env_value` (the environment variable; null when unset). There is no
// default: without a secret anyone could mint tokens. At least 16 bytes. A file that users
// other than its owner may read or write is refused.
Result<std::string> LoadSecret(const std::string& secret_file, const char* env_value);

}  // namespace torvik::relay

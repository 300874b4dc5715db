#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "exchange.h"

namespace torvik::service {

// Handlers are coroutines; they get the request by value and answer every outcome with a
// response (refusals included), never with an exception.
using Handler = std::function<Awaitable<ServerResponse>(ServerRequest)>;

// `segment` with every %XX replaced by its byte; empty when a % is not followed by two
// hexadecimal digits. "+" stays "+": it means a space only in queries.
std::optional<std::string> PercentDecode(std::string_view segment);
// "a=1&b=x%20y" as key to value (the first value of a repeated key); "+" is a space. A
// malformed pair is skipped.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// Maps method and path to a handler. Patterns are paths whose segments are literal or a
// parameter in braces ("/api/rooms/{room}/members"). A path's segments are split on "/"
// before they are decoded, so an encoded "/" stays inside its parameter.
//
// Of several routes matching a path, the one with a literal segment where the others have
// a parameter (compared from the left) wins.
class Router {
 public:
  // Adds a route; not after the server started.
  void Add(std::string method, std::string_view pattern, Handler handler);

  enum class Outcome { kFound, kNotFound, kMethodNotAllowed, kBadPath };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Handler* handler = nullptr;  // kFound only
    std::string pattern;               // kFound only
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;  // kMethodNotAllowed: the path's methods, sorted
  };
  // `path` without the query.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for parameters
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace torvik::service

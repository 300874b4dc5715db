/*
 * Splits a command line into options, flags and positional arguments: the constructor fixes the
 * starting index and the flag names, and each Next call moves one shared cursor forward until it
 * returns false, stops on the first error, or returns an option for the caller to match.
 */
#include "base/command_line.h"

#include <algorithm>

#include "base/format.h"

namespace torvik {

CommandLineScanner::CommandLineScanner(std::span<const std::string> args, size_t start,
                                       std::vector<std::string_view> flags)
    : args_(args), next_(start), flags_(std::move(flags)) {}

Result<bool> CommandLineScanner::Next(std::string* name, std::string* value,
                                      std::vector<std::string>* positional) {
  for (;;) {
    if (next_ >= args_.size()) return false;
    std::string_view arg = args_[next_++];
    if (!arg.starts_with("--")) {
      if (!positional) return Errorf("unexpected argument %q", arg);
      positional->emplace_back(arg);
      continue;
    }
    // With no "=", find returns npos and substr keeps the whole argument, so has_value is false;
    // "--db=a=b" gives the key "--db" and the value "a=b", split at the first "=".
    const std::string_view key = arg.substr(0, arg.find('='));
    const bool has_value = key.size() != arg.size();
    *name = key;
    if (std::find(flags_.begin(), flags_.end(), key) != flags_.end()) {
      if (has_value) return Errorf("%s takes no value", key);
      value->clear();
      return true;
    }
    if (has_value) {
      *value = arg.substr(key.size() + 1);
      return true;
    }
    // Otherwise the following argument is taken as the value even when it starts with "--", so
    // "--room --user" gives --room the value "--user".
    if (next_ >= args_.size()) return Errorf("%s needs a value", arg);
    *value = args_[next_++];
    return true;
  }
}

Error UnknownOption(std::string_view name) { return Errorf("unknown option %s", name); }

std::vector<std::string> ArgumentsOf(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace torvik

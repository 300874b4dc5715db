#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvik {

// Walks a command line's options: "--name value" and "--name=value" (the value may be empty
// or start with "-"), and flags that take no value. Arguments that do not start with "--"
// are positional. The scanner knows no option but the flags: the caller matches the names
// it is given and refuses the others with UnknownOption.
//
// Errors:
//   unexpected argument "<arg>"     a positional argument where the caller takes none
//   <flag> takes no value           a flag written as --flag=value
//   <option> needs a value          an option that is the last argument
class CommandLineScanner {
 public:
  // Scans `args` from `start` (usually past the program and command names). `args` must
  // outlive the scanner.
  CommandLineScanner(std::span<const std::string> args, size_t start,
                     std::vector<std::string_view> flags = {});

  // The next option into `name` ("--listen") and `value` ("" for a flag): false at the end.
  // Positional arguments met on the way are appended to `positional` when it is given, and
  // refused otherwise.
  Result<bool> Next(std::string* name, std::string* value,
                    std::vector<std::string>* positional = nullptr);

 private:
  std::span<const std::string> args_;
  size_t next_;
  std::vector<std::string_view> flags_;
};

// "unknown option <name>": the caller's answer to a name it does not take.
Error UnknownOption(std::string_view name);

// argv[1..argc) as strings: main's arguments without the program name.
std::vector<std::string> ArgumentsOf(int argc, const char* const* argv);

}  // namespace torvik

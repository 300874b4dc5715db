/*
 * Builds the parts of the Windows hardware identifier by running wmic and reg through a
 * ProcessRunner and parsing their text output. CollectWindowsHWIDParts tries the three wmic
 * queries first. Only when none of them yields a value does it fall back to the registry machine
 * GUID plus the computer name, each prefixed with its source. Parsing walks the output line by
 * line, and the first usable line decides the result.
 */
#include "platform/windows/hardware_ids.h"

#include "base/strings.h"
#include "platform/hardware_ids.h"

namespace torvik::platform {
namespace {

// Calls `line` for each "\n"-separated line of `text` until it returns a value.
template <class F>
auto FirstLine(std::string_view text, F line) -> decltype(line(text)) {
  // A "\r\n" ending leaves the "\r" on each line, and the callbacks trim it. A trailing "\n"
  // passes one last empty line.
  for (;;) {
    const size_t end = text.find('\n');
    // With end at npos, substr takes the whole rest, so a last line without "\n" is still checked.
    if (auto found = line(text.substr(0, end))) return found;
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

// Splits on runs of ASCII white space, so leading, trailing and repeated spaces or tabs give no
// empty fields. An empty or all-space input gives no fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// The tool's standard output, or nothing when it could not start or did not exit with 0.
std::optional<std::string> Run(ProcessRunner& runner, const Command& command) {
  ProcessResult result = runner.Run(command, {.timeout = kHardwareToolTimeout});
  // Any start failure, timeout error or non-zero exit drops the output entirely, even when some
  // text was printed.
  if (result.error || result.exit_code != 0) return std::nullopt;
  return std::move(result.output);
}

}  // namespace

const std::vector<Command>& WmicCommands() {
  static const std::vector<Command> kCommands = {
      {"wmic", {"cpu", "get", "ProcessorId", "/value"}},
      {"wmic", {"diskdrive", "get", "SerialNumber", "/value"}},
      {"wmic", {"baseboard", "get", "SerialNumber", "/value"}},
  };
  return kCommands;
}

const Command& RegMachineGuidCommand() {
  static const Command kCommand = {
      "reg", {"query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"}};
  return kCommand;
}

std::optional<std::string> ParseWmicValue(std::string_view output) {
  return FirstLine(output, [](std::string_view line) -> std::optional<std::string> {
    line = TrimAsciiSpace(line);
    // For "SerialNumber=  \r\nSerialNumber=ABC", the first line's value trims to empty and is
    // skipped, so the result is "ABC".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view value = TrimAsciiSpace(line.substr(eq + 1));
    // "0" is skipped as well as an empty value, so that kind of answer does not count as a value.
    if (value.empty() || value == "0") return std::nullopt;
    return std::string(value);
  });
}

std::optional<std::string> ParseRegMachineGuid(std::string_view output) {
  return FirstLine(output, [](std::string_view line) -> std::optional<std::string> {
    line = TrimAsciiSpace(line);
    // This skips the key header line and blank lines; only a value line such as "MachineGuid
    // REG_SZ    abc-123" goes on to be split.
    if (line.find("REG_SZ") == std::string_view::npos) return std::nullopt;
    const auto fields = Fields(line);
    // Taking the last field after a three-field check gives "abc-123" from the name, type and
    // value columns.
    if (fields.size() < 3) return std::nullopt;
    return std::string(fields.back());
  });
}

std::vector<std::string> CollectViaWmic(ProcessRunner& runner) {
  std::vector<std::string> parts;
  for (const auto& command : WmicCommands()) {
    const auto output = Run(runner, command);
    if (!output) continue;
    // A failed or empty query is skipped without a placeholder, so later values move up; the
    // result keeps query order but not fixed positions.
    if (auto value = ParseWmicValue(*output)) parts.push_back(std::move(*value));
  }
  return parts;
}

Result<std::vector<std::string>> CollectViaRegistry(ProcessRunner& runner,
                                                    std::string_view computer_name) {
  std::vector<std::string> parts;
  if (const auto output = Run(runner, RegMachineGuidCommand())) {
    if (const auto guid = ParseRegMachineGuid(*output)) parts.push_back("guid:" + *guid);
  }
  if (!computer_name.empty()) parts.push_back("host:" + std::string(computer_name));
  // An error is returned only when both the GUID and the name are missing; either one alone is
  // enough.
  if (parts.empty()) return NoHardwareIdentifiers();
  return parts;
}

Result<std::vector<std::string>> CollectWindowsHWIDParts(ProcessRunner& runner,
                                                         std::string_view computer_name) {
  // One wmic value is enough to return, and then reg is never run and the computer name is not
  // used.
  if (auto parts = CollectViaWmic(runner); !parts.empty()) return parts;
  return CollectViaRegistry(runner, computer_name);
}

}  // namespace torvik::platform

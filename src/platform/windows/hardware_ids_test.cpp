/*
 * Tests for the Windows hardware-identifier logic, run through FakeProcessRunner so that no real
 * tool starts. ParseWmicValue and ParseRegMachineGuid are checked on raw tool text first.
 * CollectWindowsHWIDParts is then checked on queued answers: the three wmic queries always run in
 * order, and the registry query follows only when none of them gave a usable value.
 * CollectViaRegistry is also checked on its own, including the error it returns when neither a
 * GUID nor a computer name is available. Every run must capture standard output and use
 * kHardwareToolTimeout.
 */
#include "platform/windows/hardware_ids.h"

#include <gtest/gtest.h>

#include "platform/hardware_ids.h"
#include "platform/process_runner_fake.h"

namespace torvik::platform {
namespace {

// What wmic prints into a pipe: lines end in "\r\r\n", with blank lines around the value.
std::string Wmic(std::string_view body) {
  // Two "\r\r\n" pairs go on each side of the body, so the parser must skip blank lines and accept
  // the doubled carriage return before it reaches the "Name=value" line.
  return "\r\r\n\r\r\n" + std::string(body) + "\r\r\n\r\r\n";
}

// The table holds readable values, edge cases of splitting and trimming, and outputs that must
// give no value. "0" is rejected only as the whole trimmed value, so "00" survives and " 0 " does
// not. Lines without "=" never yield anything.
TEST(HWIDWindowsTest, ParsesWmicValues) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Wmic("ProcessorId=BFEBFBFF000906EA"), "BFEBFBFF000906EA"},
      // Several disks: the first usable serial wins; empty and "0" values are skipped.
      {Wmic("SerialNumber=\r\r\n\r\r\nSerialNumber=0\r\r\nSerialNumber=WD-WCC4N7KXJ1F2\r\r\n"
            "SerialNumber=S3Z1NB0K123456"),
       "WD-WCC4N7KXJ1F2"},
      {"SerialNumber=00\n", "00"},
      // White space around the line and the value goes; inside the value it stays.
      {"  \t SerialNumber =  WD  WX41 \t\r\n", "WD  WX41"},
      {"SerialNumber=a=b\r\n", "a=b"},                // only the first "=" separates
      {"SerialNumber=PM1A2B3C4D5E", "PM1A2B3C4D5E"},  // no line end at all
      // Bytes pass through unconverted: UTF-8 and CP866 text alike.
      {"SerialNumber=Серийный №1\r\n", "Серийный №1"},
      {"SerialNumber=\x91\xa5\xe0\xa8\xa9\r\n", "\x91\xa5\xe0\xa8\xa9"},
      // Nothing usable.
      {"", std::nullopt},
      {"\r\r\n\r\r\n", std::nullopt},
      {Wmic("SerialNumber="), std::nullopt},
      {Wmic("SerialNumber= 0 "), std::nullopt},
      {"Нет доступных экземпляров.\r\n", std::nullopt},
      {"\x8d\xa5\xe2 \xa4\xae\xe1\xe2\xe3\xaf\xad\xeb\xe5\r\n", std::nullopt},
      {"No Instance(s) Available.\r\n", std::nullopt},
  };
  // PrintToString puts the raw output, escapes included, into the failure message, so a failing
  // case can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWmicValue(c.output), c.want) << testing::PrintToString(c.output);
  }
}

// The answer is read line by line. A line that names MachineGuid and has enough fields yields its
// final field, whatever the spacing or tabs between the fields.
TEST(HWIDWindowsTest, ParsesTheRegistryMachineGuid) {
  const std::string guid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ   "
       " " +
           guid + "\r\n\r\n",
       guid},
      {"\tMachineGuid\tREG_SZ\t" + guid + "\n", guid},
      {"MachineGuid REG_SZ a b\n", "b"},  // the last field
      // A line with too few fields does not end the search.
      {"MachineGuid    REG_SZ\r\nMachineGuid    REG_SZ    " + guid + "\r\n", guid},
      {"MachineGuid    REG_SZ\r\n", std::nullopt},
      {"    Path    REG_EXPAND_SZ    x\r\n", std::nullopt},
      {"ОШИБКА: Не удается найти указанный раздел или параметр.\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRegMachineGuid(c.output), c.want) << testing::PrintToString(c.output);
  }
}

// Joins the collected parts with "|" so that a whole result compares as one string. An empty
// vector gives "", and {"a", "b"} gives "a|b".
std::string Joined(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : "|") + part;
  return joined;
}

// Ok, Exit and Missing build the three outcomes the fake runner replays: success with output, a
// non-zero exit that still carries output, and a program that never started (exit -1, empty
// output).
ProcessResult Ok(std::string output) { return {std::move(output), 0, Error()}; }
ProcessResult Exit(int code, std::string output) {
  return {std::move(output), code, Error::New("exit status " + std::to_string(code))};
}
ProcessResult Missing(std::string_view program) {
  return {"", -1, Error::New("exec: \"" + std::string(program) + "\": executable file not found")};
}

// Each case queues its answers in call order. The fake runner records the commands actually
// issued, so want_commands also proves that reg is not run when a wmic value was found.
TEST(HWIDWindowsTest, CollectsFromWmicElseFromTheRegistry) {
  const Command cpu{"wmic", {"cpu", "get", "ProcessorId", "/value"}};
  const Command disk{"wmic", {"diskdrive", "get", "SerialNumber", "/value"}};
  const Command board{"wmic", {"baseboard", "get", "SerialNumber", "/value"}};
  const Command reg{"reg",
                    {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}};
  // The layout reg query prints: the key path on one line, then the value line with its name, type
  // and data separated by runs of spaces.
  const std::string reg_answer =
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
      "    MachineGuid    REG_SZ    3f2504e0-4f89-11d3-9a0c-0305e82c3301\r\n\r\n";

  struct Case {
    std::string name;
    std::vector<ProcessResult> answers;  // in call order
    std::string computer_name;
    std::vector<Command> want_commands;
    std::string want;  // the parts joined with "|", or the error text
  };
  // When any wmic value is found, the result lists only the wmic values. Registry results carry
  // the "guid:" and "host:" prefixes, and with nothing found the error text is "no hardware
  // identifiers found".
  const Case cases[] = {
      {"all three queries answer",
       {Ok(Wmic("ProcessorId=BFEBFBFF000906EA")), Ok(Wmic("SerialNumber=WD-WCC4N7KXJ1F2")),
        Ok(Wmic("SerialNumber=PM1A2B3C4D5E"))},
       "DESKTOP-7Q1K2LM",
       {cpu, disk, board},
       "BFEBFBFF000906EA|WD-WCC4N7KXJ1F2|PM1A2B3C4D5E"},
      {"only the disk answers; a failed run's output is not used",
       {Exit(1, Wmic("ProcessorId=BFEBFBFF000906EA")), Ok(Wmic("SerialNumber=WD-WCC4N7KXJ1F2")),
        Ok(Wmic("SerialNumber="))},
       "DESKTOP-7Q1K2LM",
       {cpu, disk, board},
       "WD-WCC4N7KXJ1F2"},
      {"wmic gives nothing usable, the registry a GUID",
       {Ok(Wmic("ProcessorId=0")), Ok(""), Exit(-2147217392, ""), Ok(reg_answer)},
       "DESKTOP-7Q1K2LM",
       {cpu, disk, board, reg},
       "guid:3f2504e0-4f89-11d3-9a0c-0305e82c3301|host:DESKTOP-7Q1K2LM"},
      {"no wmic, the registry query fails even though it printed a GUID",
       {Missing("wmic"), Missing("wmic"), Missing("wmic"), Exit(1, reg_answer)},
       "DESKTOP-7Q1K2LM",
       {cpu, disk, board, reg},
       "host:DESKTOP-7Q1K2LM"},
      {"no wmic, no reg, no computer name",
       {Missing("wmic"), Missing("wmic"), Missing("wmic"), Missing("reg")},
       "",
       {cpu, disk, board, reg},
       "no hardware identifiers found"},
  };
  // A fresh runner for each case keeps queued answers and recorded calls from leaking from one
  // case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRunner runner;
    for (const auto& answer : c.answers) runner.Answer(answer);
    auto got = CollectWindowsHWIDParts(runner, c.computer_name);
    // Compares either the joined parts or, on failure, the error text, so one expected string
    // covers both outcomes.
    EXPECT_EQ(got.ok() ? Joined(*got) : got.error().Text(), c.want);
    EXPECT_EQ(runner.Commands(), c.want_commands);
    for (const auto& call : runner.Calls()) {
      EXPECT_EQ(call.capture, Capture::kStdout);
      EXPECT_EQ(call.timeout, kHardwareToolTimeout);
    }
  }
}

// The GUID part comes before the host part. An empty computer name adds no host part, and a
// computer name outside ASCII passes through unchanged.
TEST(HWIDWindowsTest, RegistryParts) {
  const std::string guid_line = "    MachineGuid    REG_SZ    {G}\r\n";
  struct Case {
    ProcessResult answer;
    std::string computer_name;
    std::vector<std::string> want;  // empty: the error
  };
  const Case cases[] = {
      {Ok(guid_line), "PC", {"guid:{G}", "host:PC"}},
      {Ok(guid_line), "", {"guid:{G}"}},
      {Ok("nothing here\r\n"), "ПК-Иван", {"host:ПК-Иван"}},
      {Missing("reg"), "", {}},
  };
  for (const auto& c : cases) {
    FakeProcessRunner runner;
    runner.Answer(c.answer);
    auto got = CollectViaRegistry(runner, c.computer_name);
    // An empty want marks the error case, where the error must equal NoHardwareIdentifiers()
    // itself and not only match its text.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), NoHardwareIdentifiers());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace torvik::platform

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "platform/process_runner.h"

namespace torvik::platform {

// The hardware identifier's parts on Windows, from two command-line tools. This is plain
// logic over a ProcessRunner, built and tested on every platform; hardware_ids_system.cpp
// feeds it the system runner and %COMPUTERNAME%.
//
// Every tool runs as a child process with separate arguments (never through a command
// interpreter) and with standard error discarded. Output is taken as raw bytes without any
// character-set conversion. A tool that cannot start or exits non-zero yields nothing.

// How long one tool may run before it is killed (wmic takes a second or two when WMI is
// slow to start).
inline constexpr Duration kHardwareToolTimeout = 10s;

// The three `wmic` queries, in the order their values enter the identifier: processor id,
// disk serial, board serial.
const std::vector<Command>& WmicCommands();

// `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid`.
const Command& RegMachineGuidCommand();

// The first usable value of a `wmic ... /value` answer: the text after the first "=" of a
// line, both trimmed of white space; lines without "=" and values that are empty or exactly
// "0" are skipped. Lines end at "\n" (a "\r" before it is white space).
std::optional<std::string> ParseWmicValue(std::string_view output);

// The machine GUID of a `reg query` answer: the last white-space separated field of the first
// line that contains "REG_SZ" and has at least three fields.
std::optional<std::string> ParseRegMachineGuid(std::string_view output);

// The values of the three wmic queries that answered, in query order; 0 to 3 entries.
std::vector<std::string> CollectViaWmic(ProcessRunner& runner);

// "guid:<MachineGuid>" and, when `computer_name` is not empty, "host:<computer_name>"; only
// the host part when the registry gives no GUID; NoHardwareIdentifiers() when neither is
// there.
Result<std::vector<std::string>> CollectViaRegistry(ProcessRunner& runner,
                                                    std::string_view computer_name);

// The wmic values when there is at least one (the registry is then not consulted), else the
// result of CollectViaRegistry. The two sources are never mixed.
Result<std::vector<std::string>> CollectWindowsHWIDParts(ProcessRunner& runner,
                                                         std::string_view computer_name);

}  // namespace torvik::platform

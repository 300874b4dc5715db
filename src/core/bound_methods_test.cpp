// The page's list of bound methods (frontend/src/bridge/methods.ts) against what the core
// binds: a method added to, renamed on or dropped from one side alone fails here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/app_bindings.h"
#include "store/config_file.h"
#include "store/token_store.h"

namespace torvik::core {
namespace {

// The names the page's list holds: the members of `interface Methods` and the strings of
// CORE_ONLY_METHODS. Empty with `error` set when either block cannot be found.
struct PageList {
  // A sorted set, so the test can compare it with the bound names by set difference.
  std::set<std::string> names;
  std::string error;
};

// Reads the whole file. It takes the interface body up to the first line that starts with '}',
// collects one name per line, then the quoted strings inside the CORE_ONLY_METHODS brackets. Any
// failure returns an empty set, even if some names were already found, so a broken file can never
// pass as a short list.
PageList ReadPageList(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {{}, "cannot read " + path};
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  PageList list;

  const std::string opening = "export interface Methods {";
  auto begin = text.find(opening);
  if (begin == std::string::npos) return {{}, "no \"" + opening + "\" in " + path};
  // Looking for "\n}" means only a brace at the start of a line closes the block. Indented braces
  // of nested member types do not end it early.
  auto end = text.find("\n}", begin);
  if (end == std::string::npos) return {{}, "the Methods interface never closes in " + path};
  std::istringstream body(text.substr(begin + opening.size(), end - begin - opening.size()));
  // The pattern is anchored at the line start, optional indent, an identifier, then a colon. "
  // Login: [[], void];" yields Login, while "// a note: not a name" does not match because '/'
  // cannot start an identifier.
  const std::regex member(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:)");
  for (std::string line; std::getline(body, line);) {
    std::smatch m;
    if (std::regex_search(line, m, member)) list.names.insert(m[1]);
  }

  // The capture stops at the first ']', and only double-quoted strings inside it are taken as
  // names.
  const std::regex core_only(R"(CORE_ONLY_METHODS\s*=\s*\[([^\]]*)\])");
  std::smatch block;
  if (!std::regex_search(text, block, core_only)) return {{}, "no CORE_ONLY_METHODS in " + path};
  const std::string quoted = block[1];
  const std::regex name(R"re("([^"]*)")re");
  for (std::sregex_iterator it(quoted.begin(), quoted.end(), name), last; it != last; ++it) {
    list.names.insert((*it)[1]);
  }
  return list;
}

// Example: {"A", "B"} gives "A, B". An empty list gives "none", so the failure message never ends
// blank.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

// Binds the App's methods and the token store's methods into one bridge, then compares them with
// the page's list in both directions, so a method missing on either side is named in the failure.
TEST(BoundMethodsTest, ThePagesListNamesExactlyTheMethodsTheCoreBinds) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bound_methods_test_" + std::to_string(::getpid()));
  IoThreads io{1};
  AppEnvironment env;
  env.executor = io.executor();
  env.config = std::make_shared<store::ConfigFile>(
      [dir] { return Result<std::string>((dir / "config.json").string()); }, "https://torvik.lan");
  env.wire_services = [](const std::string&, LogFunc) { return WiredServices{}; };
  env.log_to_stderr = false;
  auto app = std::make_unique<App>(std::move(env), "", "");
  Bridge bridge;
  BindApp(bridge, *app);
  store::MemoryTokenStore tokens;
  BindTokenStore(bridge, tokens, *app);

  const auto page = ReadPageList(TORVIK_PAGE_METHODS_FILE);
  ASSERT_EQ(page.error, "");
  const auto bound = bridge.Names();
  const std::set<std::string> core(bound.begin(), bound.end());
  std::vector<std::string> only_core, only_page;
  std::ranges::set_difference(core, page.names, std::back_inserter(only_core));
  std::ranges::set_difference(page.names, core, std::back_inserter(only_page));
  EXPECT_TRUE(only_core.empty()) << "bound by the core but missing from methods.ts: "
                                 << Joined(only_core);
  EXPECT_TRUE(only_page.empty()) << "in methods.ts but not bound by the core: "
                                 << Joined(only_page);
  // A floor on the count, so that a binding step that silently bound nothing cannot pass just
  // because the two sides match.
  EXPECT_GT(core.size(), 40u);
  // The app is destroyed before its configuration directory is removed.
  app.reset();
  std::filesystem::remove_all(dir);
}

// The reader itself: a file it cannot use is reported, never taken for an empty list.
TEST(BoundMethodsTest, AListThatCannotBeReadIsReportedAsSuch) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bound_methods_list_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each broken file must give an error with the expected prefix and no names. In the last two
  // cases Login has already been read before the failure, so they check that partial results are
  // dropped.
  const struct {
    const char* text;
    const char* error_start;
  } kCases[] = {
      {"export const CORE_ONLY_METHODS = [];\n", "no \"export interface Methods {\""},
      {"export interface Methods {\n  Login: [[], void];\n", "the Methods interface never closes"},
      {"export interface Methods {\n  Login: [[], void];\n}\n", "no CORE_ONLY_METHODS"},
  };
  for (const auto& c : kCases) {
    const auto path = (dir / "methods.ts").string();
    std::ofstream(path) << c.text;
    const auto list = ReadPageList(path);
    EXPECT_TRUE(list.error.starts_with(c.error_start)) << list.error;
    EXPECT_TRUE(list.names.empty());
  }
  // A missing file is reported with its path rather than read as empty.
  EXPECT_EQ(ReadPageList((dir / "absent.ts").string()).error,
            "cannot read " + (dir / "absent.ts").string());

  // A well-formed file: the comment line adds no name, and the CORE_ONLY_METHODS strings join the
  // interface members in one set.
  std::ofstream(dir / "methods.ts")
      << "export interface Methods {\n  // a note: not a name\n  Login: [[], void];\n"
         "  GetStatus: [[], AppStatus];\n}\n"
         "export const CORE_ONLY_METHODS = [\"PeerJoinedEvent\"] as const;\n";
  EXPECT_EQ(ReadPageList((dir / "methods.ts").string()).names,
            (std::set<std::string>{"GetStatus", "Login", "PeerJoinedEvent"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvik::core

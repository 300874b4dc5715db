#include "store/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/url.h"

namespace torvik::store {
namespace {

namespace fs = std::filesystem;

}  // namespace

void PrintTo(const AppConfig& c, std::ostream* os) {
  *os << "{" << c.ServerURL << ", " << (c.Telemetry ? (*c.Telemetry ? "true" : "false") : "absent")
      << "}";
}

namespace {

constexpr char kDefault[] = "https://api.torvik.lan";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "config" / "torvik.lan";
    path_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  ConfigFile File() {
    return ConfigFile([p = path_.string()] { return Result<std::string>(p); }, kDefault);
  }

  void WriteRaw(const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(path_, std::ios::binary) << content;
  }

  std::string ReadRaw() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The names in the settings folder: a leftover temporary file would show here.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_, dir_, path_;
};

TEST_F(ConfigFileTest, SavesTheExactBytesAndLoadsThemBack) {
  struct Case {
    std::string url;
    std::optional<bool> telemetry;
    std::string bytes;
  } cases[] = {
      {"https://api.example.org", std::nullopt,
       "{\n  \"server_url\": \"https://api.example.org\"\n}"},
      {"", false, "{\n  \"server_url\": \"\",\n  \"telemetry\": false\n}"},
      {"http://h/?a=1&b=<2>", true,
       "{\n  \"server_url\": \"http://h/?a=1\\u0026b=\\u003c2\\u003e\",\n  \"telemetry\": true\n}"},
  };
  ConfigFile file = File();
  for (const auto& c : cases) {
    ASSERT_FALSE(file.Save(c.url, c.telemetry)) << c.url;
    EXPECT_EQ(ReadRaw(), c.bytes);
    EXPECT_EQ(file.Load(), (AppConfig{c.url, c.telemetry}));
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, KeepsFolderAndFilePrivate) {
  ConfigFile file = File();
  ASSERT_FALSE(file.Save("https://x", true));
  EXPECT_EQ(Mode(root_ / "config"), 0700u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);

  // A file that was readable by others is replaced by a private one.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_FALSE(file.Save("https://y", false));
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(ConfigFileTest, BrokenFilesLoadAsAbsent) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    AppConfig want;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {R"({"server_url": "https://x"} trailing)", {}},
      {"[]", {}},
      {R"({"server_url": 5, "telemetry": true})", {}},
      {R"({"server_url": "https://x", "telemetry": "yes"})", {}},
      {R"({"server_url": "https://x", "telemetry": null})", {"https://x", std::nullopt}},
      {R"({"SERVER_URL": "https://x", "Telemetry": false})", {"https://x", false}},
      {R"({"telemetry": false})", {"", false}},
      {R"({"server_url": "https://x", "other": [1, {"a": null}], "n": 1.5})", {"https://x"}},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.content) WriteRaw(*c.content);
    EXPECT_EQ(File().Load(), c.want) << c.content.value_or("(no file)");
  }
  // A folder where the file should be.
  fs::remove(path_);
  fs::create_directories(path_);
  EXPECT_EQ(File().Load(), AppConfig{});
}

TEST_F(ConfigFileTest, UnavailableLocation) {
  ConfigFile file([] { return Result<std::string>(Error::New("%AppData% is not defined")); },
                  kDefault);
  EXPECT_EQ(file.Load(), AppConfig{});
  EXPECT_EQ(file.Save("https://x", true).Text(), "%AppData% is not defined");
  EXPECT_EQ(file.Update([](AppConfig&) { return true; }).Text(), "%AppData% is not defined");
}

TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFile) {
  ConfigFile file = File();
  ASSERT_FALSE(file.Save("https://old", true));
  const std::string old = ReadRaw();

  // The disk "fills up" in the middle of the new content.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{}, small{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  small = limit;
  small.rlim_cur = old.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = file.Save("https://new.example.org/with/a/much/longer/path", false);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  EXPECT_TRUE(err.Text().starts_with("write ")) << err.Text();
  EXPECT_EQ(ReadRaw(), old);
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, FolderThatCannotBeCreated) {
  fs::create_directories(root_);
  std::ofstream(root_ / "config") << "a file, not a folder";
  EXPECT_EQ(File().Save("https://x", true).Text(),
            "mkdir " + (root_ / "config").string() + ": not a directory");
}

TEST_F(ConfigFileTest, UpdateKeepsTheOtherMember) {
  ConfigFile file = File();
  EXPECT_FALSE(file.Update([](AppConfig&) { return false; }));
  EXPECT_FALSE(fs::exists(path_));  // nothing to write, nothing written

  ASSERT_FALSE(file.Save("https://x", true));
  EXPECT_FALSE(file.Update([](AppConfig& c) {
    EXPECT_EQ(c, (AppConfig{"https://x", true}));
    c.ServerURL = "https://y";
    return true;
  }));
  EXPECT_EQ(file.Load(), (AppConfig{"https://y", true}));
}

TEST_F(ConfigFileTest, OverlappingUpdatesLoseNothing) {
  ConfigFile file = File();
  ASSERT_FALSE(file.Save("0", true));
  constexpr int kRounds = 30;
  auto count_up = [&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_FALSE(file.Update([](AppConfig& c) {
        c.ServerURL = std::to_string(std::stoi(c.ServerURL) + 1);
        return true;
      }));
    }
  };
  std::thread a(count_up), b(count_up);
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(file.Load().Telemetry, true);
  });
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(file.Load(), (AppConfig{std::to_string(2 * kRounds), true}));
}

TEST(MigrateHTTPToHTTPSTest, RewritesOnlyTheServiceOwnHTTPAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HTTP://API.Torvik.LAN/", "https://API.Torvik.LAN"},
      {"http://api.torvik.lan", "https://api.torvik.lan"},
      {" \t http://api.torvik.lan/// \n", "https://api.torvik.lan"},
      {"\u00a0http://api.torvik.lan\u3000", "https://api.torvik.lan"},
      {"http://api.torvik.lan/v1/?x=1", "https://api.torvik.lan/v1/?x=1"},
      {"http://user@api.torvik.lan", "https://user@api.torvik.lan"},
      // Left as stored.
      {"http://api.torvik.lan:80", "http://api.torvik.lan:80"},
      {"https://api.torvik.lan/", "https://api.torvik.lan/"},
      {"http://192.168.1.10:8080/", "http://192.168.1.10:8080/"},
      {"http://other.example", "http://other.example"},
      {"ftp://api.torvik.lan", "ftp://api.torvik.lan"},
      {"api.torvik.lan", "api.torvik.lan"},
      {"not a url", "not a url"},
      {"http://api.torvik.lan/%zz", "http://api.torvik.lan/%zz"},
      {"http://[::1", "http://[::1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MigrateHTTPToHTTPS(c.in, kDefault), c.want) << c.in;
  }
  EXPECT_EQ(MigrateHTTPToHTTPS("http://localhost:8080", "https://LOCALHOST:8080"),
            "https://localhost:8080");
  EXPECT_EQ(MigrateHTTPToHTTPS("http://api.torvik.lan", "%zz://"), "http://api.torvik.lan");
}

TEST(ValidateServerURLTest, AcceptsHTTPAndHTTPSURLsWithAHost) {
  struct Case {
    std::string in, want;  // want: the error text, "" for success
  } cases[] = {
      {"https://api.example.org", ""},
      {"http://192.168.1.10:8080", ""},
      {"HTTPS://Example.org/path?q=1#top", ""},
      {"http://xn--e1afmkfd.xn--p1ai/%D0%BF", ""},
      {"http://user:pa%20ss@[fe80::1]:8080/", ""},
      {"http://a%41.com", ""},
      {"", "невалидный URL"},
      {"example.com", "невалидный URL"},
      {"example.com:8080", "невалидный URL"},
      {"localhost:8080", "невалидный URL"},
      {"http://", "невалидный URL"},
      {"http:///path", "невалидный URL"},
      {"mailto:a@b.c", "невалидный URL"},
      {"ftp://files.example.org", "URL должен начинаться с https:// или http://"},
      {"ws://relay.example:443", "URL должен начинаться с https:// или http://"},
      {"//relay.example/x", "URL должен начинаться с https:// или http://"},
      // The transport cannot use a host name outside ASCII: it is refused here too.
      {"http://сервер.рф/путь",
       R"(невалидный URL: parse "http://сервер.рф/путь": non-ASCII character in URL (an internationalised host name must be written in its xn-- form))"},
      {"192.168.1.10:8080", R"(невалидный URL: parse "192.168.1.10:8080": mismatch)"},
      {" https://x", R"(невалидный URL: parse " https://x": invalid character " " in URL)"},
      {":8080", R"(невалидный URL: parse ":8080": mismatch)"},
      {"http://a b.com", R"(невалидный URL: parse "http://a b.com": invalid character " " in URL)"},
      {"http://host:port",
       R"(невалидный URL: parse "http://host:port": invalid port ":port" after host)"},
      {"http://host:70000", R"(невалидный URL: parse "http://host:70000": invalid port)"},
      {"http://[::1", R"(невалидный URL: parse "http://[::1": need more)"},
      {"http://x/%zz", R"(невалидный URL: parse "http://x/%zz": invalid)"},
      {"http://x/\n", R"(невалидный URL: parse "http://x/\n": invalid control character in URL)"},
      // The user information stays out of the text.
      {"http://user:secret@a b.com",
       R"(невалидный URL: parse "http://a b.com": invalid character " " in URL)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateServerURL(c.in).Text(), c.want) << c.in;
  }
}

// What the settings accept is what every later request can use, and the other way round:
// the validator and the HTTP client's parser agree on each input.
TEST(ValidateServerURLTest, AgreesWithTheTransport) {
  const std::string inputs[] = {
      "https://api.example.org",
      "http://192.168.1.10:8080/",
      "http://[::1]:8080",
      "http://[fe80::1%25en0]:8080/",
      "http://user:pass@host/",
      "http://a%41.com",
      "http://сервер.рф/путь",
      "http://xn--e1afmkfd.xn--p1ai/",
      "https://host:443/a?b=c#d",
      "https://host:/",
      "https://host:0/",
      "https://host:65535/",
      "https://host:65536/",
      "http://host:port",
      "http://h:8a/x",
      "http://",
      "http:///x",
      "http:host",
      "ftp://files.example.org",
      "example.com",
      "example.com:8080",
      "192.168.1.10:8080",
      "//host/x",
      "",
      " https://x",
      "https://x ",
      "https://x/\t",
      "http://x/%zz",
      "http://x/#50%",
      "http://a^b@x",
      "HTTPS://EXAMPLE.ORG",
  };
  for (const auto& in : inputs) {
    const Error validated = ValidateServerURL(in);
    const auto parsed = net::ParseHttpURL(in);
    EXPECT_EQ(!validated, parsed.ok())
        << in << ": validator \"" << validated.Text() << "\", transport \""
        << (parsed.ok() ? std::string() : parsed.error().Text()) << "\"";
  }
}

}  // namespace
}  // namespace torvik::store

/*
 * Tests DefaultServiceConfig and LoadServiceConfig. The fixture gives each test a fresh temporary
 * folder, and its Load writes the JSON text to config.json there and loads it. Table-driven cases
 * run in loops with SCOPED_TRACE, checking either the loaded fields or that the error text
 * contains an expected fragment. The privacy-page and signing-key tests write side files next to
 * config.json, because relative paths resolve against the settings file's folder. They remove
 * those files again so TearDown can delete the folder.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace torvik::service {
namespace {

// A file in a fresh temporary folder, removed with the fixture.
class ConfigFileTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in tmpl with a unique suffix and creates the folder, so tmpl then
  // holds its name; an ASSERT failure in SetUp stops the test before it runs.
  void SetUp() override {
    char tmpl[] = "/tmp/service_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.json";
  }
  // Only config.json and the folder are removed here, and rmdir fails on a folder that still holds
  // files, so tests that write other files must delete them themselves.
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  Result<ServiceConfig> Load(const std::string& text) {
    // Truncating on every call keeps a shorter case from inheriting the tail of an earlier one;
    // the temporary stream is flushed and closed at the end of this statement, before
    // LoadServiceConfig reads the file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return LoadServiceConfig(path_);
  }

  std::string dir_;
  std::string path_;
};

// The default free tariff has a bandwidth cap and costs nothing; the paid one costs 100 kopecks a
// minute with no cap (bandwidth 0).
TEST(DefaultServiceConfigTest, FreeAndPaidTariffOnTheOwnRelay) {
  ServiceConfig config = DefaultServiceConfig();
  ASSERT_EQ(config.tariffs.size(), 2u);
  EXPECT_EQ(config.tariffs[0].name, "Бесплатный");
  EXPECT_EQ(config.tariffs[0].max_peers, 2);
  EXPECT_EQ(config.tariffs[0].price_per_minute_minor, 0);
  EXPECT_GT(config.tariffs[0].bandwidth_bps, 0);
  EXPECT_EQ(config.tariffs[1].price_per_minute_minor, 100);
  EXPECT_EQ(config.tariffs[1].bandwidth_bps, 0);
  ASSERT_EQ(config.nodes.size(), 1u);
  EXPECT_EQ(config.nodes[0].id, "local");
  EXPECT_EQ(config.nodes[0].relay_url, "");
  EXPECT_EQ(config.nodes[0].ping_url, "");
  EXPECT_EQ(config.feature_flags, std::vector<std::string>{"friends"});
  EXPECT_TRUE(config.releases.empty());
}

TEST_F(ConfigFileTest, AcceptedFilesLayTheirKeysOverTheDefaults) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const ServiceConfig&)> check;
  };
  // Each check runs only after the load succeeded, so it may dereference the result freely.
  const Case cases[] = {
      {"empty object keeps every default", "{}",
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.tariffs.size(), 2u);
         EXPECT_EQ(c.charge_period, std::chrono::minutes(1));
         EXPECT_EQ(c.address_pool, "10.66.0.0/16");
         EXPECT_EQ(c.session_idle, std::chrono::hours(30 * 24));
         EXPECT_EQ(c.session_max, std::chrono::hours(180 * 24));
         EXPECT_EQ(c.sessions_per_account, 20);
         EXPECT_EQ(c.max_rooms_per_account, 10);
         EXPECT_EQ(c.registrations_per_address_per_hour, 10);
         EXPECT_EQ(c.guests_per_address_per_hour, 20);
         // With no privacy_page_file the page text stays empty.
         EXPECT_EQ(c.privacy_page_html, "");
       }},
      {"sessions and limits",
       R"({"session_idle_seconds":600,"session_max_seconds":3600,"sessions_per_account":1,
          "max_rooms_per_account":3,"registrations_per_address_per_hour":0,
          "guests_per_address_per_hour":5})",
       [](const ServiceConfig& c) {
         // Seconds become durations: 600 s is 10 minutes and 3600 s is one hour.
         EXPECT_EQ(c.session_idle, std::chrono::minutes(10));
         EXPECT_EQ(c.session_max, std::chrono::hours(1));
         EXPECT_EQ(c.sessions_per_account, 1);
         EXPECT_EQ(c.max_rooms_per_account, 3);
         // Zero is accepted here, meaning no limit, whereas sessions_per_account and
         // max_rooms_per_account refuse it.
         EXPECT_EQ(c.registrations_per_address_per_hour, 0);
         EXPECT_EQ(c.guests_per_address_per_hour, 5);
       }},
      {"prices in roubles become kopecks",
       R"({"tariffs":[{"id":"pro","name":"Про","max_peers":16,"price_per_minute":2.35},
                      {"id":"cheap","name":"Дёшево","price_per_minute":1}]})",
       [](const ServiceConfig& c) {
         ASSERT_EQ(c.tariffs.size(), 2u);
         EXPECT_EQ(c.tariffs[0].id, "pro");
         EXPECT_EQ(c.tariffs[0].max_peers, 16);
         // Prices are given in roubles: 2.35 must come out as exactly 235 kopecks and the whole
         // number 1 as 100.
         EXPECT_EQ(c.tariffs[0].price_per_minute_minor, 235);
         EXPECT_EQ(c.tariffs[1].price_per_minute_minor, 100);
         // A tariff that omits max_peers gets the struct's default of 2.
         EXPECT_EQ(c.tariffs[1].max_peers, 2);  // the field's default
       }},
      {"nodes, flags, releases and scalars",
       R"({"nodes":[{"id":"msk","name":"Москва","location":"RU","relay_url":"wss://r.example:443/ws",
                     "ping_url":"https://r.example/ping"},{"id":"local"}],
          "feature_flags":[],
          "releases":[{"platform":"windows","version":"0.8.1","url":"https://dl.example/s.exe",
                       "sha256":"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF",
                       "notes":"x","mandatory":true},
                      {"platform":"linux","version":"0.8.1",
                       "url":"/downloads/torvik-lan_0.8.1-1_amd64.deb",
                       "sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}],
          "public_url":"https://lan.example.org","address_pool":"10.70.0.0/20",
          "charge_period_seconds":30,"relay_token_ttl_seconds":600,
          "empty_room_pause_seconds":7200,"new_account_balance":50.5,
          "telemetry_per_client_limit":5,"telemetry_total_limit":10,"topup_text":"t"})",
       [](const ServiceConfig& c) {
         ASSERT_EQ(c.nodes.size(), 2u);
         EXPECT_EQ(c.nodes[0].relay_url, "wss://r.example:443/ws");
         // The second node gives only an id, so its name falls back to "local".
         EXPECT_EQ(c.nodes[1].name, "local");  // a node without a name shows its id
         EXPECT_TRUE(c.feature_flags.empty());
         ASSERT_EQ(c.releases.size(), 2u);
         EXPECT_TRUE(c.releases[0].mandatory);
         // A release URL may be a path on this service instead of an absolute URL; this release
         // also omits notes and mandatory.
         EXPECT_EQ(c.releases[1].url, "/downloads/torvik-lan_0.8.1-1_amd64.deb");
         EXPECT_EQ(c.public_url, "https://lan.example.org");
         EXPECT_EQ(c.address_pool, "10.70.0.0/20");
         EXPECT_EQ(c.charge_period, std::chrono::seconds(30));
         EXPECT_EQ(c.relay_token_ttl, std::chrono::seconds(600));
         // 7200 s equals the two-hour default, so this only shows the key is read.
         EXPECT_EQ(c.empty_room_pause, std::chrono::hours(2));
         // 50.5 roubles becomes 5050 kopecks.
         EXPECT_EQ(c.new_account_balance_minor, 5050);
         EXPECT_EQ(c.telemetry_per_client_limit, 5);
         EXPECT_EQ(c.telemetry_total_limit, 10);
         EXPECT_EQ(c.topup_text, "t");
       }},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Load(c.json);
    // ok() is asserted before the dereference; on failure the loader's message is printed.
    ASSERT_TRUE(config.ok()) << config.error().Text();
    c.check(*config);
  }
}

// Every refused file must fail with text containing the fragment, and the text must begin with
// config "<path>": so operators see which file failed.
TEST_F(ConfigFileTest, RefusedFilesNameTheKey) {
  struct Case {
    const char* json;
    const char* message;  // a part of the error text
  };
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"tariffs\":", "not valid JSON"},
      {"[]", "the file: expected an object, got array"},
      {R"({"tarifs":[]})", "unknown key \"tarifs\""},
      {R"({"tariffs":[{"id":"a","name":"A","speed":1}]})", "unknown key \"tariffs[0].speed\""},
      {R"({"public_url":"https://a","public_url":"https://b"})", "duplicate key \"public_url\""},
      {R"({"nodes":[{"id":"a","id":"b"}]})", "duplicate key \"id\""},
      {R"({"tariffs":[]})", "tariffs: must name at least one tariff"},
      {R"({"nodes":[]})", "nodes: must name at least one node"},
      {R"({"tariffs":[{"id":"a","name":"A"},{"id":"a","name":"B"}]})",
       "tariffs: duplicate id \"a\""},
      {R"({"nodes":[{"id":"n"},{"id":"n"}]})", "nodes: duplicate id \"n\""},
      {R"({"feature_flags":["x","x"]})", "feature_flags: duplicate flag \"x\""},
      {R"({"feature_flags":[1]})", "feature_flags[0]: expected a string, got number"},
      {R"({"tariffs":[{"name":"A"}]})", "tariffs[0].id: must not be empty"},
      {R"({"tariffs":[{"id":"a"}]})", "tariffs[0].name: must not be empty"},
      {R"({"tariffs":[{"id":"a","name":"A","price_per_minute":-1}]})",
       "tariffs[0].price_per_minute: must be from 0"},
      {R"({"tariffs":[{"id":"a","name":"A","price_per_minute":1.005}]})",
       "tariffs[0].price_per_minute: 1.005E0 has more than two decimals"},
      {R"({"tariffs":[{"id":"a","name":"A","price_per_minute":"1"}]})",
       "tariffs[0].price_per_minute: expected a number of roubles, got string"},
      {R"({"tariffs":[{"id":"a","name":"A","max_peers":0}]})",
       "tariffs[0].max_peers: must be a whole number from 1 to 254"},
      {R"({"tariffs":[{"id":"a","name":"A","max_peers":2.5}]})",
       "tariffs[0].max_peers: must be a whole number"},
      {R"({"tariffs":[{"id":"a","name":"A","bandwidth_bps":-5}]})", "tariffs[0].bandwidth_bps"},
      {R"({"tariffs":{}})", "tariffs: expected an array, got object"},
      {R"({"tariffs":[7]})", "tariffs[0]: expected an object, got number"},
      {R"({"nodes":[{"id":"n","relay_url":"http://x"}]})", "nodes[0].relay_url"},
      {R"({"nodes":[{"id":"n","ping_url":"ftp://x"}]})", "nodes[0].ping_url"},
      {R"({"releases":[{"platform":"mac","version":"1.0","url":"https://x","sha256":""}]})",
       "releases[0].platform"},
      {R"({"releases":[{"platform":"linux","version":"1..0","url":"https://x"}]})",
       "releases[0].version"},
      {R"({"releases":[{"platform":"linux","version":"1.0","url":"x"}]})", "releases[0].url"},
      {R"({"releases":[{"platform":"linux","version":"1.0","url":"//other.example/x.deb"}]})",
       "releases[0].url: \"//other.example/x.deb\" is not an http:// or https:// URL, nor a "
       "path on this service"},
      {R"({"releases":[{"platform":"linux","version":"1.0","url":"https://x","sha256":"ab"}]})",
       "releases[0].sha256: must be 64 hexadecimal digits"},
      {R"({"releases":[{"platform":"linux","version":"1.0","url":"https://x","mandatory":1}]})",
       "releases[0].mandatory: expected true or false, got number"},
      {R"({"charge_period_seconds":0})", "charge_period_seconds: must be a whole number from 1"},
      {R"({"empty_room_pause_seconds":1e400})", "empty_room_pause_seconds: must be a whole number"},
      {R"({"relay_token_ttl_seconds":"1h"})", "relay_token_ttl_seconds: expected a number"},
      {R"({"address_pool":"10.66.0.0/25"})", "address_pool"},
      {R"({"address_pool":"10.66.1.0/16"})", "address_pool"},
      {R"({"address_pool":"pool"})", "address_pool"},
      {R"({"public_url":"lan.example.org"})", "public_url"},
      {R"({"new_account_balance":-0.01})", "new_account_balance: must be from 0"},
      {R"({"telemetry_total_limit":-1})", "telemetry_total_limit"},
      {R"({"topup_text":null})", "topup_text: expected a string, got null"},
      {R"({"session_idle_seconds":0})", "session_idle_seconds: must be a whole number from 1"},
      {R"({"session_max_seconds":-1})", "session_max_seconds: must be a whole number from 1"},
      {R"({"sessions_per_account":0})", "sessions_per_account: must be a whole number from 1"},
      {R"({"max_rooms_per_account":0})", "max_rooms_per_account: must be a whole number from 1"},
      {R"({"registrations_per_address_per_hour":-1})", "registrations_per_address_per_hour"},
      {R"({"guests_per_address_per_hour":1.5})", "guests_per_address_per_hour"},
      {R"({"privacy_page_file":7})", "privacy_page_file: expected a string, got number"},
      {R"({"privacy_page_file":"absent.html"})", "privacy_page_file: cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = Load(c.json);
    ASSERT_FALSE(config.ok());
    // The fragment may sit anywhere in the text; the full text is printed when it is missing.
    EXPECT_NE(config.error().Text().find(c.message), std::string::npos) << config.error().Text();
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the file prefix.
    EXPECT_EQ(config.error().Text().rfind("config \"" + path_ + "\": ", 0), 0u)
        << config.error().Text();
  }
}

// The operator's page is read with the settings: a path relative to the settings file's
// folder or absolute; a file that cannot serve as the page stops the load, naming the key.
TEST_F(ConfigFileTest, ReadsTheOperatorsPrivacyPage) {
  const std::string page = "<!DOCTYPE html><p>Наши правила</p>\n";
  std::ofstream(dir_ + "/privacy.html", std::ios::binary) << page;
  std::ofstream(dir_ + "/empty.html", std::ios::binary) << "";
  // A name relative to the settings file's folder and an absolute path must both yield the page
  // byte for byte.
  for (const std::string& name : {std::string("privacy.html"), dir_ + "/privacy.html"}) {
    SCOPED_TRACE(name);
    auto config = Load(R"({"privacy_page_file":")" + name + R"("})");
    ASSERT_TRUE(config.ok()) << config.error().Text();
    EXPECT_EQ(config->privacy_page_html, page);
  }
  struct Case {
    std::string file, message;
  } refused[] = {
      {"missing.html", "privacy_page_file: cannot open \"" + dir_ + "/missing.html\""},
      {"empty.html", "privacy_page_file: \"" + dir_ + "/empty.html\" is empty"},
      {".", "privacy_page_file: \"" + dir_ + "/.\" is not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    auto config = Load(R"({"privacy_page_file":")" + c.file + R"("})");
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().Text().find(c.message), std::string::npos) << config.error().Text();
  }
  // These files are deleted so that TearDown's rmdir finds the folder empty.
  std::remove((dir_ + "/privacy.html").c_str());
  std::remove((dir_ + "/empty.html").c_str());
}

// The release signing key is read with the settings, from a file only its owner may use.
TEST_F(ConfigFileTest, ReadsTheReleaseSigningKeyFromAnOwnerOnlyFile) {
  // 64 zeros, 63 'a' and one 'F' make 128 hex digits, which is 64 bytes; the mixed case checks
  // that both letter cases are read.
  const std::string hex = std::string(64, '0') + std::string(63, 'a') + "F";
  struct Case {
    std::string name, text;
    int mode;
    std::string message;  // "" : loads
  } cases[] = {
      {"good.key", hex + "\n", 0600, ""},
      {"open.key", hex + "\n", 0640, "may be read or written by other users (chmod 600)"},
      {"short.key", hex.substr(2) + "\n", 0600, "does not hold a secret key"},
      {"junk.key", hex + " x\n", 0600, "does not hold a secret key"},
      {"missing.key", "", -1, "release_signing_key_file: cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/" + c.name;
    if (c.mode >= 0) {
      std::ofstream(file, std::ios::binary) << c.text;
      // The mode is set after the stream is closed at the end of the previous statement, so the
      // file exists when chmod runs.
      chmod(file.c_str(), static_cast<mode_t>(c.mode));
    }
    auto config = Load(R"({"release_signing_key_file":")" + c.name + R"("})");
    if (c.message.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().Text();
      // The first digit pair "00" gives byte '\0' and the last pair "aF" gives 0xaf.
      EXPECT_EQ(config->release_signing_key.size(), 64u);
      EXPECT_EQ(config->release_signing_key[0], '\0');
      EXPECT_EQ(static_cast<unsigned char>(config->release_signing_key[63]), 0xafu);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_NE(config.error().Text().find(c.message), std::string::npos) << config.error().Text();
    }
    // Each key file is removed within its own iteration, so the next case starts clean and
    // TearDown can delete the folder.
    std::remove(file.c_str());
  }
  // Without release_signing_key_file the key stays empty, so release offers go out unsigned.
  auto none = Load("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->release_signing_key, "");
}

TEST_F(ConfigFileTest, MissingFileIsAnError) {
  // No file is written here, so the loader is asked for a path that does not exist.
  auto config = LoadServiceConfig(dir_ + "/absent.json");
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.error().Text().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace torvik::service

// The torvik-relay binary as tests and operators run it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_client.h"

namespace torvik::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// This is the child's whole environment, so the binary gets the secret and nothing else from the
// test's environment.
constexpr char kSecretEnv[] = "TORVIK_RELAY_SECRET=main-test-secret-0123456789";

// The binary running with its output in pipes; killed if a failed test leaves it running.
struct Child {
  // Stays -1 until Spawn succeeds. Wait sets it back to -1 so the destructor neither kills nor
  // closes a second time.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Kills and then reaps the child, so a test that returned early through an ASSERT leaves no
  // running process, zombie or open pipe.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(out);
      close(err);
    }
  }
};

// Starts the binary with exactly these arguments and environment. If a pipe cannot be made it
// returns and leaves child untouched.
void Spawn(Child& child, const std::vector<std::string>& args,
           const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of other children. The copies that dup2 makes on descriptors
  // 1 and 2 do not have the flag, so the binary keeps them.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<char*> argv{const_cast<char*>(TORVIK_RELAY_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // In the child, _exit(127) runs when execve fails, so none of the parent's atexit handlers or
  // buffered output run twice.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends, so reads see end of file once the child has exited.
  close(out[1]);
  close(err[1]);
  child.pid = pid;
  child.out = out[0];
  child.err = err[0];
}

// Reads up to the first newline (or the end of the output).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes once every holder of the write end has closed it; a read
  // error also stops the loop.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Waits for the child and returns its exit code (-1 when a signal ended it).
int Wait(Child& child) {
  int status = 0;
  // The pipes are closed only after the child is reaped. pid -1 then disarms the destructor.
  waitpid(child.pid, &status, 0);
  close(child.out);
  close(child.err);
  child.pid = -1;
  // A death by signal maps to -1, which no test expects as an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RelayMainTest, ServesWithAnIssuedTokenAndStopsOnSigterm) {
  Child relay;
  // Port 0 lets the system pick a port; the first stdout line reports the real one.
  Spawn(relay, {"--listen", "127.0.0.1:0"}, {kSecretEnv});
  ASSERT_GT(relay.pid, 0);
  std::string first = ReadLine(relay.out);
  ASSERT_THAT(first, MatchesRegex("listening on 127\\.0\\.0\\.1:[0-9]+"));
  // The port is the digits after the last colon of that line.
  uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));

  Child issue;
  Spawn(issue,
        {"issue-token", "--room", "r1", "--user", "alice", "--ip", "10.66.0.7/24", "--capacity",
         "2", "--ttl", "3600"},
        {kSecretEnv});
  // issue-token prints the token as its first output line.
  std::string token = ReadLine(issue.out);
  EXPECT_EQ(Wait(issue), 0);
  ASSERT_FALSE(token.empty());

  auto client = testing::TestClient::Connect(port);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_FALSE((*client)->SendHelloAndJoin(token, "r1", "10.66.0.7"));
  auto auth = (*client)->Read();
  ASSERT_TRUE(auth);
  // The exact text shows keys in ascending order and an empty reason.
  EXPECT_EQ(auth->data, R"({"reason":"","status":"ok","user":"alice"})");
  auto ready = (*client)->Read();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->data, R"({"type":"ready"})");

  // After SIGTERM the relay must close the connection; at most the peers message may still arrive
  // first.
  kill(relay.pid, SIGTERM);
  EXPECT_TRUE((*client)->ReadUntilClosed().size() <= 1);  // "peers" may still be on its way
  // ReadAll returns only once the relay has exited and closed stderr, so the log is complete
  // before Wait.
  std::string log = ReadAll(relay.err);
  EXPECT_EQ(Wait(relay), 0) << log;
  EXPECT_THAT(log, HasSubstr(R"(relay: join room="r1" user="alice" ip=10.66.0.7)"));
  EXPECT_THAT(log, HasSubstr("relay: stopped"));
  // The token itself must never appear in the log.
  EXPECT_EQ(log.find(token), std::string::npos);
}

// With an empty environment, both serve and issue-token must exit with 1 and print nothing on
// stdout.
TEST(RelayMainTest, RefusesToRunWithoutASecret) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--listen", "127.0.0.1:0"},
                                             {"issue-token", "--room", "r", "--user", "u", "--ip",
                                              "10.66.0.7/24", "--capacity", "2"}}) {
    Child relay;
    Spawn(relay, args, {});
    std::string out = ReadAll(relay.out);
    std::string err = ReadAll(relay.err);
    EXPECT_EQ(Wait(relay), 1) << err;
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, HasSubstr("no relay token secret"));
  }
}

// Neither refusal binds anything: both come before the listener.
TEST(RelayMainTest, RefusesPlainWsOffLoopbackAndAnOpenSecretFile) {
  // The pid in the name keeps test processes that run at the same time apart.
  const std::string secret_file =
      ::testing::TempDir() + "relay-main-secret-" + std::to_string(::getpid());
  { std::ofstream(secret_file) << "main-test-secret-0123456789\n"; }
  // Mode 644 lets others read the file, which both commands must refuse.
  ASSERT_EQ(::chmod(secret_file.c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error;
  };
  // The plain ws refusal exits with 2, like other command-line errors; a refused secret file exits
  // with 1.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, 2, "refusing plain ws on 0.0.0.0:0"},
      {{"--listen", "127.0.0.1:0", "--secret-file", secret_file}, 1, "run chmod 600"},
      {{"issue-token", "--room", "r", "--user", "u", "--ip", "10.66.0.7/24", "--capacity", "2",
        "--secret-file", secret_file},
       1,
       "secret file \"" + secret_file + "\" is open to other users (mode 644)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Child relay;
    Spawn(relay, c.args, {kSecretEnv});
    std::string out = ReadAll(relay.out);
    std::string err = ReadAll(relay.err);
    EXPECT_EQ(Wait(relay), c.exit_code) << err;
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, HasSubstr(c.error));
  }
  std::remove(secret_file.c_str());
}

TEST(RelayMainTest, ExplainsABadCommandLine) {
  Child relay;
  // --listen with no value is a usage error: exit 2 with the reason and the usage text.
  Spawn(relay, {"--listen"}, {kSecretEnv});
  std::string err = ReadAll(relay.err);
  EXPECT_EQ(Wait(relay), 2);
  EXPECT_THAT(err, HasSubstr("--listen needs a value"));
  EXPECT_THAT(err, HasSubstr("usage: torvik-relay"));
}

}  // namespace
}  // namespace torvik::relay

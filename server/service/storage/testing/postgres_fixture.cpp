/*
 * Starts one throw-away PostgreSQL cluster per test program and hands out empty databases on it.
 * Shared() creates the single PostgresFixture under shared_mutex and runs Start(). Start() checks
 * for the server programs, makes a temporary folder, and runs initdb and then pg_ctl start through
 * RunAs. A failed start is kept in shared_error, so later calls fail at once without trying again.
 * NewDatabase() connects over the Unix socket in that folder and creates a numbered database. The
 * gtest environment, registered during static initialisation, calls Stop() after the last test;
 * Stop() shuts the server down and deletes the folder.
 */
#include "service/storage/testing/postgres_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/format.h"

namespace torvik::service {
namespace {

// Where Debian's postgresql-15 puts its programs; TORVIK_PG_BIN names another folder.
constexpr char kDefaultBin[] = "/usr/lib/postgresql/15/bin";

// Returns at most the last 2000 bytes of the file, so an error text stays short: a 5000-byte log
// yields its bytes 3000 to 4999.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Runs `argv` to its end with output to `log`, as `nobody` when we are root.
Error RunAs(const std::vector<std::string>& argv, const std::string& log) {
  // The ids the child switches to: the caller's own, unless the process runs as root, where they
  // become those of `nobody`.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (geteuid() == 0) {
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) return Error::New("postgres fixture: no user \"nobody\" to run as");
    uid = user->pw_uid;
    gid = user->pw_gid;
  }
  // The argument array is built before fork so the child has nothing to allocate; execv needs it
  // null-terminated.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const bool drop = geteuid() == 0;
  const pid_t pid = fork();
  if (pid < 0) return Errorf("postgres fixture: fork: %s", std::strerror(errno));
  // In the child, the group list, gid and uid are dropped in that order, since once setuid leaves
  // root the other two calls would be refused. Exit status 126 marks a failure before exec and 127
  // a failed execv; the parent sees both as a failed run.
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    // Opened for appending, so initdb, pg_ctl and the server (through pg_ctl -l) all add to the
    // one server.log that Tail quotes.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    // stdin comes from /dev/null; stdout and stderr both go to the log.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The server outlives this child; it must not hold the test's pipes open.
    close_range(3, ~0U, 0);
    // execv does no PATH search, so argv[0] must be a full path such as bin_ + "/initdb".
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other wait failure is returned without the
  // child's status.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("postgres fixture: wait: %s", std::strerror(errno));
  }
  // Death by a signal and a non-zero exit both fail; the message carries the raw wait status and
  // the tail of the log.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("postgres fixture: %s failed (status %d): %s", argv[0], status, Tail(log));
  }
  return Error();
}

// Registered as a global gtest environment so that its TearDown runs after every test of the
// program.
class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override;
};

// shared_mutex also guards databases_, which NewDatabase increments.
std::mutex shared_mutex;
PostgresFixture* shared_fixture = nullptr;  // guarded by shared_mutex
Error shared_error;                         // guarded by shared_mutex

// Registered during static initialisation; gtest owns the environment object from then on.
[[maybe_unused]] ::testing::Environment* const stop_at_end =
    ::testing::AddGlobalTestEnvironment(new StopAtEnd);

// Takes the lock so the stop cannot interleave with a Shared() call; shared_fixture is set only
// after a successful start.
void StopAtEnd::TearDown() {
  std::lock_guard lock(shared_mutex);
  if (shared_fixture != nullptr) shared_fixture->Stop();
}

}  // namespace

// Under one lock there are three outcomes: the running fixture, the first failure again, or a new
// start. On failure, Stop removes whatever folder Start had made before the object is deleted.
Result<PostgresFixture*> PostgresFixture::Shared() {
  std::lock_guard lock(shared_mutex);
  if (shared_fixture != nullptr) return shared_fixture;
  if (shared_error) return shared_error;
  auto* fixture = new PostgresFixture();  // lives as long as the program
  if (Error error = fixture->Start()) {
    fixture->Stop();
    delete fixture;
    shared_error = error;
    return error;
  }
  shared_fixture = fixture;
  return fixture;
}

Error PostgresFixture::Start() {
  const char* bin = std::getenv("TORVIK_PG_BIN");
  // An unset and an empty TORVIK_PG_BIN both fall back to kDefaultBin.
  bin_ = bin != nullptr && *bin != '\0' ? bin : kDefaultBin;
  // All three programs are checked before anything is created, so a missing install leaves no
  // temporary folder behind.
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    if (access((bin_ + "/" + program).c_str(), X_OK) != 0) {
      return Errorf(
          "postgres fixture: %s/%s is missing: install postgresql-15 "
          "(scripts/install-deps.sh) or name its bin folder in TORVIK_PG_BIN",
          bin_, program);
    }
  }
  // mkdtemp rewrites the six X's in place, which is why the pattern is a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "torvik-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return Errorf("postgres fixture: mkdtemp: %s", std::strerror(errno));
  }
  // Recorded before initdb runs, so that Stop can remove the folder after any later failure.
  folder_ = pattern;
  // As root the server runs as nobody, which must own the folder to create data/ and the socket
  // inside it.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("nobody");
    if (user == nullptr || chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      return Errorf("postgres fixture: hand %s to nobody: %s", folder_, std::strerror(errno));
    }
  }
  const std::string data = folder_ + "/data";
  const std::string log = folder_ + "/server.log";
  // Trust authentication for user postgres lets NewDatabase connect without a password. UTF8 and
  // the C locale keep the cluster independent of the host's locale, and --no-sync skips flushing
  // to disk.
  if (Error error = RunAs({bin_ + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E",
                           "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                          log)) {
    return error;
  }
  // Durability is of no use to a throw-away cluster; the socket is the only way in.
  const std::string options = "-k " + folder_ +
                              " -c listen_addresses='' -c fsync=off -c synchronous_commit=off "
                              "-c full_page_writes=off -c max_connections=200";
  // -w makes pg_ctl wait, for up to 120 seconds, until the server accepts connections, so
  // NewDatabase can connect as soon as Start returns.
  if (Error error = RunAs(
          {bin_ + "/pg_ctl", "-D", data, "-l", log, "-o", options, "-w", "-t", "120", "start"},
          log)) {
    return error;
  }
  // Only from here on does Stop run pg_ctl stop; before this point it only removes the folder.
  running_ = true;
  return Error();
}

// A second call does nothing, because each step clears its own marker once it has run.
void PostgresFixture::Stop() {
  if (running_) {
    // -m immediate ends the server without a clean shutdown, since the data is deleted right
    // after; the result is not checked.
    RunAs({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "stop"},
          folder_ + "/server.log");
    running_ = false;
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    // Removal errors are ignored; folder_ is cleared either way.
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

std::string PostgresFixture::UrlFor(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + folder_ + "&user=postgres";
}

// Names come from a counter (test_1, test_2, ...) incremented under shared_mutex, so two
// concurrent callers get different names. Each name is only letters, digits and an underscore, so
// it goes into the SQL unquoted.
Result<std::string> PostgresFixture::NewDatabase() {
  std::string name;
  {
    std::lock_guard lock(shared_mutex);
    name = Format("test_%d", ++databases_);
  }
  // CREATE DATABASE needs a connection to an existing database; initdb always creates the one
  // named postgres.
  PGconn* conn = PQconnectdb(UrlFor("postgres").c_str());
  Error error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = Errorf("postgres fixture: connect: %s", PQerrorMessage(conn));
  } else {
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      error = Errorf("postgres fixture: create database: %s", PQresultErrorMessage(result));
    }
    PQclear(result);
  }
  // PQconnectdb returns a connection object even when it fails, so PQfinish runs on every path.
  PQfinish(conn);
  if (error) return error;
  return UrlFor(name);
}

}  // namespace torvik::service

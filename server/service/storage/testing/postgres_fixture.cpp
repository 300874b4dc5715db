#include "service/storage/testing/postgres_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/format.h"

namespace torvik::service {
namespace {

// Where Debian's postgresql-15 puts its programs; TORVIK_PG_BIN names another folder.
constexpr char kDefaultBin[] = "/usr/lib/postgresql/15/bin";

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Starts `argv` with output to `log`, as `nobody` when we are root. With `die_with_us` the
// program gets SIGQUIT (PostgreSQL's immediate shutdown) when the calling thread ends, so
// that a test program that crashes or is killed leaves no server behind.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log,
                    bool die_with_us) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  const bool drop = geteuid() == 0;
  if (drop) {
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) return Error::New("postgres fixture: no user \"nobody\" to run as");
    uid = user->pw_uid;
    gid = user->pw_gid;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Errorf("postgres fixture: fork: %s", std::strerror(errno));
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    // After the change of user, which clears it.
    if (die_with_us && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(126);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The server must not hold the test's pipes open (ctest waits for them to close).
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The exit status of `pid`, once it ended.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `argv` to its end (see Spawn).
Error RunAs(const std::vector<std::string>& argv, const std::string& log) {
  auto pid = Spawn(argv, log, false);
  if (!pid) return pid.error();
  const int status = Wait(*pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("postgres fixture: %s failed (status %d): %s", argv[0], status, Tail(log));
  }
  return Error();
}

Error HandToNobody(const std::string& folder) {
  if (geteuid() != 0) return Error();
  const passwd* user = getpwnam("nobody");
  if (user == nullptr || chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) {
    return Errorf("postgres fixture: hand %s to nobody: %s", folder, std::strerror(errno));
  }
  return Error();
}

Result<std::string> MakeTempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return Errorf("postgres fixture: mkdtemp: %s", std::strerror(errno));
  }
  if (Error error = HandToNobody(pattern)) return error;
  return pattern;
}

// initdb takes about a second, copying its result a tenth of that; every test program (and
// ctest runs each test as one) copies a cluster that the first one made and kept in the temp
// folder. It is made aside and renamed into place, so no one sees half of it.
Result<std::string> ClusterTemplate(const std::string& bin) {
  const std::string folder = (std::filesystem::temp_directory_path() /
                              Format("torvik-pg-template-%d-%x", static_cast<int64_t>(geteuid()),
                                     static_cast<uint64_t>(std::hash<std::string>()(bin))))
                                 .string();
  const std::string data = folder + "/data";
  std::error_code ignored;
  if (std::filesystem::exists(data + "/PG_VERSION", ignored)) return data;
  auto fresh = MakeTempFolder("torvik-pg-template-new-");
  if (!fresh) return fresh.error();
  Error error = RunAs({bin + "/initdb", "-D", *fresh + "/data", "-U", "postgres", "-A", "trust",
                       "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                      *fresh + "/initdb.log");
  if (!error && std::rename(fresh->c_str(), folder.c_str()) == 0) return data;
  std::filesystem::remove_all(*fresh, ignored);  // failed, or another program was first
  if (error) return error;
  return data;
}

// A server folder that its program left behind when it was killed: its server died with it
// (see Spawn) but nobody removed the copy of the cluster. Folders younger than ten minutes
// may belong to a program that is just starting, and a live postmaster.pid to a running one.
bool Abandoned(const std::filesystem::path& folder) {
  std::error_code error;
  const auto changed = std::filesystem::last_write_time(folder, error);
  if (error || std::filesystem::file_time_type::clock::now() - changed < std::chrono::minutes(10)) {
    return false;
  }
  std::ifstream pid_file(folder / "data" / "postmaster.pid");
  long pid = 0;
  if (pid_file >> pid && pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
    return false;
  }
  return true;
}

void RemoveAbandonedFolders() {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
    const std::string name = entry.path().filename().string();
    // Only what MakeTempFolder("torvik-pg-") makes: the prefix and six characters.
    if (name.size() == 16 && name.starts_with("torvik-pg-") && Abandoned(entry.path())) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override;
};

std::mutex shared_mutex;
PostgresFixture* shared_fixture = nullptr;  // guarded by shared_mutex
Error shared_error;                         // guarded by shared_mutex

[[maybe_unused]] ::testing::Environment* const stop_at_end =
    ::testing::AddGlobalTestEnvironment(new StopAtEnd);

void StopAtEnd::TearDown() {
  std::lock_guard lock(shared_mutex);
  if (shared_fixture != nullptr) shared_fixture->Stop();
}

}  // namespace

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
  bin_ = bin != nullptr && *bin != '\0' ? bin : kDefaultBin;
  for (const char* program : {"initdb", "postgres"}) {
    if (access((bin_ + "/" + program).c_str(), X_OK) != 0) {
      return Errorf(
          "postgres fixture: %s/%s is missing: install postgresql-15 "
          "(scripts/install-deps.sh) or name its bin folder in TORVIK_PG_BIN",
          bin_, program);
    }
  }
  RemoveAbandonedFolders();
  auto folder = MakeTempFolder("torvik-pg-");
  if (!folder) return folder.error();
  folder_ = *folder;
  const std::string data = folder_ + "/data";
  const std::string log = folder_ + "/server.log";
  auto cluster = ClusterTemplate(bin_);
  if (!cluster) return cluster.error();
  if (Error error = RunAs({"/bin/cp", "-a", *cluster, data}, log)) return error;
  // Durability is of no use to a throw-away cluster; the socket is the only way in.
  auto server =
      Spawn({bin_ + "/postgres", "-D", data, "-k", folder_, "-c", "listen_addresses=", "-c",
             "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
             "max_connections=200", "-c", "shared_buffers=16MB"},
            log, true);
  if (!server) return server.error();
  server_pid_ = *server;
  // Ready once it answers; until then it is starting up or has ended (then the log says why).
  const std::string url = UrlFor("postgres");
  while (PQping(url.c_str()) != PQPING_OK) {
    int status = 0;
    if (waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
      server_pid_ = 0;
      return Errorf("postgres fixture: the server ended (status %d): %s", status, Tail(log));
    }
    usleep(20'000);
  }
  return Error();
}

void PostgresFixture::Stop() {
  if (server_pid_ != 0) {
    kill(server_pid_, SIGQUIT);  // immediate shutdown: nothing is worth keeping
    Wait(server_pid_);
    server_pid_ = 0;
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

std::string PostgresFixture::UrlFor(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + folder_ + "&user=postgres";
}

Result<std::string> PostgresFixture::NewDatabase() {
  std::string name;
  {
    std::lock_guard lock(shared_mutex);
    name = Format("test_%d", ++databases_);
  }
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
  PQfinish(conn);
  if (error) return error;
  return UrlFor(name);
}

}  // namespace torvik::service

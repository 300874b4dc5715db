/*
 * Starts the server binary as a child process with its standard output and error in pipes, reads
 * from those pipes, and reaps the child. Spawn forks and execs; ReadPort parses the first output
 * line; Terminate and RunToEnd wait for the exit and set pid to -1, so the destructor only kills a
 * process nobody has reaped.
 */
#include "service/cli/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace torvik::service::testing {

// Kills and reaps a child still owned, so a test that stops at a failed assertion leaves neither a
// running server nor a zombie.
ServerProcess::~ServerProcess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

bool ServerProcess::ReadPort() {
  std::string first = ReadLine(out);
  if (first.rfind("listening on 127.0.0.1:", 0) != 0) {
    ADD_FAILURE() << "first line: " << first;
    return false;
  }
  port = static_cast<uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
  return true;
}

int ServerProcess::Terminate() {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  // A death by signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

std::unique_ptr<ServerProcess> Spawn(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::string& data_home) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return nullptr;
  auto server = std::make_unique<ServerProcess>();
  server->pid = fork();
  // In the child, the pipe write ends become file descriptors 1 and 2; if execv fails, _exit(127)
  // ends it at once without running the test binary's exit handlers.
  if (server->pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    unsetenv("TORVIK_RELAY_SECRET");
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write ends so that reads see end of file once the child exits.
  close(out[1]);
  close(err[1]);
  server->out = out[0];
  server->err = err[0];
  return server;
}

std::pair<int, std::string> RunToEnd(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::string& data_home) {
  auto server = Spawn(binary, args, data_home);
  // Standard output is drained before waiting, so the child cannot block on a full pipe; standard
  // error is not read.
  std::string output = ReadAll(server->out);
  int status = 0;
  waitpid(server->pid, &status, 0);
  server->pid = -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace torvik::service::testing

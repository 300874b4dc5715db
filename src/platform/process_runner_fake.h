#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/process_runner.h"

namespace torvik::platform {

// A runner for tests: records every command and answers with scripted results, in order;
// once the script is used up, every command succeeds with no output.
class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Call {
    Command command;
    Capture capture;
    Duration timeout;
  };

  // Queues the answer to the next command that has none yet.
  void Answer(ProcessResult result) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(result));
  }
  // Shorthands for a finished child and for one that could not start.
  void AnswerExit(int code, std::string output = "") {
    ProcessResult result;
    result.output = std::move(output);
    result.exit_code = code;
    if (code != 0) result.error = Error::New("exit status " + std::to_string(code));
    Answer(std::move(result));
  }
  void AnswerNotFound(const std::string& program) {
    ProcessResult result;
    result.error = Error::New("exec: \"" + program + "\": no such file or directory");
    Answer(std::move(result));
  }

  ProcessResult Run(const Command& command, const RunOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back({command, options.capture, options.timeout});
    if (answers_.empty()) {
      ProcessResult ok;
      ok.exit_code = 0;
      return ok;
    }
    ProcessResult result = std::move(answers_.front());
    answers_.pop_front();
    return result;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Command> Commands() const {
    std::vector<Command> commands;
    for (const auto& call : Calls()) commands.push_back(call.command);
    return commands;
  }

 private:
  mutable std::mutex mu_;
  std::deque<ProcessResult> answers_;
  std::vector<Call> calls_;
};

}  // namespace torvik::platform

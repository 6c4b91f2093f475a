#include "adapters/process.hpp"
#include "src/platform.hpp"

namespace {

// "[a b c]": the arguments joined by single spaces, between square brackets.
std::string bracketed(const std::vector<std::string>& args) {
  std::string text = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text + "]";
}

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<std::string> run(const std::string& path, const std::vector<std::string>& args,
                          const Deadline& deadline) override {
    return runProgram(path, args, deadline);
  }
};

}  // namespace

Error commandError(const std::string& path, const std::vector<std::string>& args, const std::string& cause,
                   const std::string& output) {
  // The arguments appear in full, so a secret passed as one would end up in the message.
  return Error(path + " " + bracketed(args) + ": " + cause + " " + output);
}

Error runError(const std::string& path, const std::vector<std::string>& args, const Result<CapturedRun>& run) {
  // Without a run there is no output to quote, only the cause.
  if (!run.ok()) return commandError(path, args, run.error().text(), "");
  if (!run->end.succeeded()) return commandError(path, args, run->end.text(), run->output);
  return Error();
}

Result<std::string> runProgram(const std::string& path, const std::vector<std::string>& args,
                               const Deadline& deadline) {
  Result<CapturedRun> run = runCapturingOutput(path, args, Deadline::after(programTimeLimit).earlierOf(deadline));
  if (Error err = runError(path, args, run)) return err;
  return std::move(run->output);
}

Error sh(const std::string& path, const std::vector<std::string>& args) {
  return runProgram(path, args).error();
}

CommandRunner& systemCommandRunner() {
  // Created on the first call, which C++ makes thread-safe; later calls return the same object.
  static SystemCommandRunner runner;
  return runner;
}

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
  Error run(const std::string& path, const std::vector<std::string>& args) override {
    return sh(path, args);
  }
};

}  // namespace

Error sh(const std::string& path, const std::vector<std::string>& args) {
  Result<CapturedRun> run = runCapturingOutput(path, args);
  if (run.ok() && run->end.succeeded()) return Error();
  std::string cause = run.ok() ? run->end.text() : run.error().text();
  std::string output = run.ok() ? run->output : "";
  return Error(path + " " + bracketed(args) + ": " + cause + " " + output);
}

CommandRunner& systemCommandRunner() {
  static SystemCommandRunner runner;
  return runner;
}

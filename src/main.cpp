// The entry point: the command word picks one job.
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "src/daemon.hpp"
#include "src/install.hpp"
#include "src/version.hpp"

namespace {

constexpr std::string_view usage =
    "usage: velmo-network-helper run | install --user <user> | uninstall | version";

// Writes the operands joined by single spaces and a newline, in one write; a
// failed write is ignored.
void writeLine(int fd, std::initializer_list<std::string_view> operands) {
  std::string line;
  for (std::string_view operand : operands) {
    if (!line.empty()) line += ' ';
    line += operand;
  }
  line += '\n';
  [[maybe_unused]] ssize_t ignored = ::write(fd, line.data(), line.size());
}

[[noreturn]] void exitWithUsage() {
  writeLine(STDERR_FILENO, {usage});
  std::_Exit(2);
}

// runDaemon returns only when serving has failed. The process ends at once:
// connection threads may still be running, so nothing is torn down.
int runCommand(int, const char* const*) {
  Error failure = runDaemon();
  writeLine(STDERR_FILENO, {"helper:", failure.text()});
  std::_Exit(1);
}

int versionCommand(int, const char* const*) {
  writeLine(STDOUT_FILENO, {helperVersion});
  return 0;
}

// A command word, matched byte for byte, and the job it starts; the job's
// result is the exit status.
struct Command {
  std::string_view word;
  int (*operation)(int argc, const char* const* argv);
};

constexpr Command commands[] = {
    {"run", runCommand},
    {"version", versionCommand},
    {"install", installCommand},
    {"uninstall", [](int, const char* const*) { return uninstallCommand(); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) exitWithUsage();
  for (const auto& command : commands) {
    if (command.word == argv[1]) return command.operation(argc, argv);
  }
  exitWithUsage();
}

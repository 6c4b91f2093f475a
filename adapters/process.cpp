#include "adapters/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/system_error.hpp"

extern "C" {
extern char** environ;
}

namespace {

const char* const nullDevice = "/dev/null";

// The file actions and attributes of one spawn, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Starts the program with stdin on the null device and stdout and stderr on
// `outputFd`, or on the null device when `outputFd` is -1. The child starts
// with no blocked and no ignored signals, and no descriptor of ours but those.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int outputFd) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, nullDevice, O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, nullDevice, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, nullDevice, O_WRONLY, 0);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Our descriptors are all opened close-on-exec; where the system offers it,
  // the child also closes everything above the standard three on its own.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (err != 0) return systemError("start", path, err);
  return pid;
}

Result<ProcessEnd> waitFor(pid_t pid, const std::string& path) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait for", path, errno);
  }
  if (WIFSIGNALED(status)) return ProcessEnd{true, WTERMSIG(status)};
  return ProcessEnd{false, WEXITSTATUS(status)};
}

// A pipe whose two ends are close-on-exec, so no other child inherits them.
Error makePipe(int fds[2]) {
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", "for output", errno);
#else
  if (pipe(fds) != 0) return systemError("pipe", "for output", errno);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Error();
}

}  // namespace

std::string ProcessEnd::text() const {
  if (!signaled) return "exit status " + std::to_string(code);
  // The system's words ("Killed", "Segmentation fault"), begun in lower case.
  const char* description = strsignal(code);
  return "signal: " + beginInLowerCase(description ? description : "signal " + std::to_string(code));
}

Result<CapturedRun> runCapturingOutput(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (Error err = makePipe(fds)) return err;
  Result<pid_t> pid = spawn(path, args, fds[1]);
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return pid.error();
  }

  CapturedRun run;
  int readErrno = 0;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErrno = errno;
      break;
    }
  }
  close(fds[0]);
  Result<ProcessEnd> end = waitFor(*pid, path);
  if (readErrno != 0) return systemError("read output of", path, readErrno);
  if (!end.ok()) return end.error();
  run.end = *end;
  return run;
}

Result<ProcessEnd> runQuietly(const std::string& path, const std::vector<std::string>& args) {
  Result<pid_t> pid = spawn(path, args, -1);
  if (!pid.ok()) return pid.error();
  return waitFor(*pid, path);
}

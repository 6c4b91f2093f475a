#include "adapters/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/system_error.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const nullDevice = "/dev/null";

// How long one poll for output waits at most, so that a far deadline needs
// no timeout beyond what poll takes.
constexpr milliseconds longestPoll{1000};

// The programs left running after SIGKILL, until they end. Each start looks
// for the ones that have ended and reaps them; nothing waits on them. Never
// destroyed: a thread may run a program while the process exits.
class Strays {
 public:
  static Strays& all() {
    static Strays* strays = new Strays;
    return *strays;
  }

  void setLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> hold(mu_);
    log_ = std::move(log);
  }

  void leave(pid_t pid, const std::string& path) {
    std::lock_guard<std::mutex> hold(mu_);
    running_.push_back({pid, path});
    tell(path + " (pid " + std::to_string(pid) + ") did not end when killed; left running");
  }

  // Reaps those that have ended; false when strayLimit are still running.
  bool roomForAnother() {
    std::lock_guard<std::mutex> hold(mu_);
    std::erase_if(running_, [this](const Stray& stray) {
      pid_t done = waitpid(stray.pid, nullptr, WNOHANG);
      if (done == 0 || (done < 0 && errno == EINTR)) return false;
      tell(stray.path + " (pid " + std::to_string(stray.pid) + "), left running, has ended");
      return true;
    });
    return running_.size() < strayLimit;
  }

 private:
  struct Stray {
    pid_t pid;
    std::string path;
  };
  void tell(const std::string& line) {
    if (log_) log_(line);
  }

  std::mutex mu_;
  std::vector<Stray> running_;
  std::function<void(const std::string&)> log_;
};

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
// with no blocked and no ignored signals, no descriptor of ours but those, the
// fixed environment, and as the leader of a new process group.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int outputFd) {
  if (!Strays::all().roomForAnother()) {
    return Error("start " + path + ": " + std::to_string(strayLimit) + " programs killed earlier are still running");
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, nullDevice, O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, nullDevice, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, nullDevice, O_WRONLY, 0);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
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
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(std::begin(childEnvironment), std::end(childEnvironment));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (err != 0) return systemError("start", path, err);
  return pid;
}

ProcessEnd endOf(int status) {
  ProcessEnd end;
  end.signaled = WIFSIGNALED(status);
  end.code = end.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return end;
}

// Kills the child's process group and reaps the child, or leaves it
// running when it has not ended killGrace later.
Result<ProcessEnd> killAndReap(pid_t pid, const std::string& path, const Deadline& deadline) {
  kill(-pid, SIGKILL);
  auto givenUp = Clock::now() + killGrace;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return systemError("wait for", path, errno);
    if (done == pid) {
      ProcessEnd end = endOf(status);
      end.timedOut = deadline.timeoutText();
      return end;
    }
    if (Clock::now() >= givenUp) break;
    std::this_thread::sleep_for(milliseconds{5});
  }
  Strays::all().leave(pid, path);
  ProcessEnd end;
  end.timedOut = deadline.timeoutText();
  end.leftRunning = true;
  return end;
}

// Reaps the child, or kills it when it is still running at `deadline`. The
// system offers no portable wait with a time limit, so this polls, quickly at
// first: most programs have ended by the time their output pipe closes.
Result<ProcessEnd> waitFor(pid_t pid, const std::string& path, const Deadline& deadline) {
  milliseconds pause{1};
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return systemError("wait for", path, errno);
    if (done == pid) return endOf(status);
    auto left = deadline.left();
    if (left <= Clock::duration::zero()) return killAndReap(pid, path, deadline);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, milliseconds{50});
  }
}

// Reads the child's output until the pipe closes or `deadline` passes; false
// at the deadline. `readErrno` is set when reading fails.
bool readOutput(int fd, std::string& into, const Deadline& deadline, int& readErrno) {
  char buffer[4096];
  for (;;) {
    auto left = std::min(std::chrono::ceil<milliseconds>(deadline.left()), longestPoll);
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      readErrno = errno;
      return true;
    }
    if (n <= 0) continue;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, size_t(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      readErrno = errno;
      return true;
    }
  }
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
  std::string prefix = timedOut.empty() ? "" : timedOut + ": ";
  if (leftRunning) return prefix + "still running after SIGKILL, left to end on its own";
  if (!signaled) return prefix + "exit status " + std::to_string(code);
  const char* description = strsignal(code);
  return prefix + "signal: " + signalWords(description ? description : "signal " + std::to_string(code));
}

std::string signalWords(const std::string& systemDescription) {
  std::string words = systemDescription;
  size_t colon = words.rfind(": ");
  bool numbered = colon != std::string::npos && colon + 2 < words.size() &&
                  words.find_first_not_of("0123456789", colon + 2) == std::string::npos;
  if (numbered) words.erase(colon);
  return beginInLowerCase(words);
}

Result<CapturedRun> runCapturingOutput(const std::string& path, const std::vector<std::string>& args,
                                       const Deadline& deadline) {
  if (deadline.passed()) return Error(deadline.timeoutText() + ": not started");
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
  bool ended = readOutput(fds[0], run.output, deadline, readErrno);
  close(fds[0]);
  Result<ProcessEnd> end = ended ? waitFor(*pid, path, deadline) : killAndReap(*pid, path, deadline);
  if (readErrno != 0) return systemError("read output of", path, readErrno);
  if (!end.ok()) return end.error();
  run.end = *end;
  return run;
}

Result<ProcessEnd> runQuietly(const std::string& path, const std::vector<std::string>& args,
                              const Deadline& deadline) {
  if (deadline.passed()) return Error(deadline.timeoutText() + ": not started");
  Result<pid_t> pid = spawn(path, args, -1);
  if (!pid.ok()) return pid.error();
  return waitFor(*pid, path, deadline);
}

void setStrayLog(std::function<void(const std::string&)> log) { Strays::all().setLog(std::move(log)); }

/*
 * Gives system tests their own network namespaces, programs running inside them and temporary
 * files, all cleaned up by destructors. A NetNamespace is made first; its sockets are opened on
 * short-lived threads that enter it, and a Process starts a program there through `ip netns exec`.
 * Two reader threads per Process gather its output under one mutex and wake whoever waits for a
 * text. Daemon builds on this to run the helper, and its constructor returns only once the helper
 * reports that it is listening. Setup that fails throws, except for the socket calls, which return
 * -1.
 */
#include "tests/system/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace systemtest {
namespace {

// Tells apart the namespaces of one test process; the pid in the name tells apart those of
// different processes.
std::atomic<int> namespaceCount{0};

// Runs a program to its end with its output discarded; its exit status.
int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp returns the error number itself. A program that cannot start and one killed by a
  // signal both end as -1 here, which callers treat like any other nonzero status.
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A TCP socket connected to `address`, or listening on it; -1 on failure.
template <class Address>
int openSocket(const Address& address, bool listening) {
  // The family field sits at the same place in both address types, so one template serves IPv4 and
  // IPv6. The caller owns the descriptor returned.
  int fd = socket(reinterpret_cast<const sockaddr&>(address).sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  bool ok = listening ? bind(fd, at, sizeof address) == 0 && ::listen(fd, 8) == 0
                      : ::connect(fd, at, sizeof address) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_in6 loopbackIPv6(uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  return address;
}

int connectLoopback(uint16_t port) { return openSocket(loopback(port), false); }
int listenLoopback(uint16_t port) { return openSocket(loopback(port), true); }
int connectLoopbackIPv6(uint16_t port) { return openSocket(loopbackIPv6(port), false); }
int listenLoopbackIPv6(uint16_t port) { return openSocket(loopbackIPv6(port), true); }

// Namespaces that test processes which died before their cleanup left
// behind ("velmo-<label>-<pid>-<n>" whose pid is gone). Their daemons died
// with them (see Process), so removing the name frees the namespace.
void removeOrphanedNamespaces() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ignored)) {
    const std::string name = entry.path().filename().string();
    const auto counter = name.rfind('-');
    // The name is read from its end, so a label may hold dashes. In "velmo-names-4242-0" the last
    // dash is at 16 and the one before it at 11, which leaves "4242". "velmo-ifcfg-4242" yields
    // "ifcfg", which is no number, and is skipped.
    const auto pidStart = counter == std::string::npos || counter == 0 ? std::string::npos : name.rfind('-', counter - 1);
    if (name.rfind("velmo-", 0) != 0 || pidStart == std::string::npos || pidStart < 5) continue;
    const std::string digits = name.substr(pidStart + 1, counter - pidStart - 1);
    // Nine digits at most keep the number within the range of both stol and pid_t.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    // Signal 0 only asks whether the process exists. Any answer but ESRCH, such as a lack of
    // permission, leaves the namespace alone.
    if (kill(pid_t(std::stol(digits)), 0) != 0 && errno == ESRCH) runQuietly({"ip", "netns", "del", name});
  }
}

}  // namespace

std::string helperPath() { return std::string(VELMO_BUILD_DIR) + "/velmo-network-helper"; }

NetNamespace::NetNamespace(const std::string& label)
    : name_("velmo-" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(namespaceCount++)) {
  static std::once_flag swept;
  // The sweep runs once per test process, before its first namespace is added.
  std::call_once(swept, removeOrphanedNamespaces);
  if (runQuietly({"ip", "netns", "add", name_}) != 0) throw std::runtime_error("ip netns add " + name_);
  if (runQuietly({"ip", "-n", name_, "link", "set", "lo", "up"}) != 0) {
    // The destructor does not run for an object whose constructor throws, so the namespace is
    // deleted here.
    runQuietly({"ip", "netns", "del", name_});
    throw std::runtime_error("loopback up in " + name_);
  }
}

NetNamespace::~NetNamespace() { runQuietly({"ip", "netns", "del", name_}); }

int NetNamespace::insideNamespace(int (*make)(uint16_t), uint16_t port) const {
  int fd = -1;
  // setns moves only the calling thread, so a throwaway thread enters and the test's thread stays
  // where it is. A socket belongs to the namespace it was created in, so the descriptor keeps
  // working after the thread ends.
  std::thread([&] {
    if (enter()) fd = make(port);
  }).join();
  return fd;
}

bool NetNamespace::enter() const {
  int nsFd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return false;
  bool entered = setns(nsFd, CLONE_NEWNET) == 0;
  close(nsFd);
  return entered;
}

int NetNamespace::connect(uint16_t port) const { return insideNamespace(connectLoopback, port); }
int NetNamespace::connectIPv6(uint16_t port) const { return insideNamespace(connectLoopbackIPv6, port); }
int NetNamespace::listen(uint16_t port) const { return insideNamespace(listenLoopback, port); }
int NetNamespace::listenIPv6(uint16_t port) const { return insideNamespace(listenLoopbackIPv6, port); }

Process::Process(const NetNamespace& ns, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
  // The program dies with the thread that started it (a test's), also when
  // the test binary crashes: setpriv, ip netns exec and the launchers in
  // argv exec one another, so the parent-death signal reaches the program.
  std::vector<std::string> command = {"setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", ns.name()};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : command) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Helper settings and the time zone of the surrounding environment are dropped; the program
    // sees them only when `env` names them.
    if (entry.rfind("VELMO_HELPER_", 0) == 0 || entry.rfind("TZ=", 0) == 0) continue;
    if (env.contains(entry.substr(0, entry.find('=')))) continue;  // the caller's value wins
    environment.push_back(entry);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs. The copies made by dup2 below
  // lack the flag, so the child keeps its streams 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Only the three standard streams: whatever the test runner left open
  // would otherwise count against the helper's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the write ends still open here, the readers would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (error != 0) throw std::runtime_error("cannot start setpriv and ip netns exec");
  // One thread per pipe, so a program that fills one of them is not blocked while the other is
  // being read.
  outReader_ = std::thread([this, fd = outPipe[0]] { collect(fd, out_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { collect(fd, err_); });
}

Process::~Process() {
  // A set status means the process has been reaped and its pid may belong to another. Otherwise
  // the kill must precede the joins, since the readers stop only when the pipes close.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::collect(int fd, std::string& into) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    // The lock is taken after read returns, so out() and err() are not held up while the program
    // is silent.
    std::lock_guard<std::mutex> hold(mu_);
    into.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool Process::running() {
  int status = 0;
  // A process can be reaped only once, so the status is kept for waitExit and the destructor.
  if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

// Empty both when the time runs out and when a signal ended the program. After a timeout the
// program is still running and can be waited for again.
std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // The pipes close with the process: let the readers take the last bytes.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

bool Process::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mu_);
  // The whole text so far is searched each time, so a match split over two reads is found. An exit
  // wakes nobody: a program that ends without writing the text costs the full timeout.
  return changed_.wait_for(hold, timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::string Process::out() {
  std::lock_guard<std::mutex> hold(mu_);
  return out_;
}

std::string Process::err() {
  std::lock_guard<std::mutex> hold(mu_);
  return err_;
}

std::vector<std::string> withRunFolder(const std::string& folder, std::vector<std::string> argv) {
  // The folder becomes "$0" and the original command "$@". Each step runs only if the one before
  // succeeded, and exec then replaces the shell, so the pid stays the same.
  argv.insert(argv.begin(),
              {"sh", "-c", "mkdir -p /run/wireguard && mount --bind \"$0\" /run/wireguard && exec \"$@\"", folder});
  return argv;
}

Daemon::Daemon(const NetNamespace& ns, const std::string& tokenFile,
               const std::map<std::string, std::string>& env, const std::vector<std::string>& launcher)
    : ns_(ns), process_(ns, [&] {
        auto argv = launcher;
        argv.push_back(helperPath());
        argv.push_back("run");
        // The folder's path is read while process_ is being built, so runFolder_ must be declared
        // before process_ in the class.
        return withRunFolder(runFolder_.path(), argv);
      }(), [&] {
        auto all = env;
        // Set after the copy, so these two win over the caller's values.
        all["VELMO_HELPER_TEST"] = "1";
        all["VELMO_HELPER_TOKEN_FILE"] = tokenFile;
        return all;
      }()) {
  if (!process_.waitForStderr("listening on")) {
    throw std::runtime_error("the helper did not start: " + process_.err());
  }
}

Daemon::~Daemon() {
  if (!endExpected_) {
    EXPECT_TRUE(process_.running()) << "the helper ended during the test; it wrote:\n" << process_.err();
  }
}

std::optional<int> Daemon::waitExit(std::chrono::milliseconds timeout) {
  // Set before waiting, so the destructor accepts an ended helper even if this wait times out.
  endExpected_ = true;
  return process_.waitExit(timeout);
}

TempFolder::TempFolder() {
  // mkdtemp writes the unique name over the X's, so it needs a writable array rather than a
  // literal.
  char folder[] = "/tmp/velmo-test-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = folder;
}

TempFolder::~TempFolder() { std::filesystem::remove_all(path_); }

// The content is written as given, with no newline added, and the file is closed before the
// constructor returns, so a program started afterwards reads it whole.
TempFile::TempFile(const std::string& content) : path_(folder_.path() + "/helper-token") {
  FILE* f = std::fopen(path_.c_str(), "w");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace systemtest

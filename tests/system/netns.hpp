// Black-box test support: a network namespace of the test's own, and the
// built helper running inside it with its output captured. Everything the
// fixture makes is removed by its destructor, also when the test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace systemtest {

using namespace std::chrono_literals;

// The built executable under test.
std::string helperPath();

// A fresh network namespace, named after `label`, this process and a counter
// so that parallel tests never clash, with its loopback interface up.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& label);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Opens a TCP connection to 127.0.0.1:port inside the namespace; -1 on failure.
  int connect(uint16_t port) const;
  // The same to [::1]:port.
  int connectIPv6(uint16_t port) const;
  // Listens on 127.0.0.1:port inside the namespace; -1 on failure.
  int listen(uint16_t port) const;
  // The same on [::1]:port.
  int listenIPv6(uint16_t port) const;
  // Moves the calling thread into the namespace, for a thread that opens
  // its own sockets there; false on failure.
  bool enter() const;

 private:
  // Runs `make` on a thread that has entered the namespace; sockets it
  // creates stay in the namespace.
  int insideNamespace(int (*make)(uint16_t), uint16_t port) const;
  std::string name_;
};

// A program started with `ip netns exec`: its standard output and standard
// error are captured as they come. Killed and reaped on destruction, and
// killed by the system when the thread that started it ends first.
class Process {
 public:
  // `env` is added to this process's environment, from which every
  // VELMO_HELPER_* variable, TZ and the variables `env` names are first
  // removed.
  Process(const NetNamespace& ns, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Whether the process has neither exited nor been ended by a signal.
  bool running();
  // The exit status once the process has ended within `timeout`; nothing if
  // it is still running or was ended by a signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  // Whether standard error contains `text` within `timeout`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout = 5s);
  std::string out();
  std::string err();
  // The started program's process id (`ip netns exec` and prlimit exec it).
  pid_t pid() const { return pid_; }

 private:
  void collect(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// A fresh temporary folder, removed with its contents on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `argv` run with `folder` bound over /run/wireguard (in the mount namespace
// of its own that ip netns exec gives it), so that the configuration sockets
// it makes or reads are never the host's.
std::vector<std::string> withRunFolder(const std::string& folder, std::vector<std::string> argv);

// The helper running `run` in `ns` with the token override pointing at
// `tokenFile`, and a /run/wireguard of its own, ready for connections.
// `launcher` (such as prlimit and its options) starts the helper when given.
// Whatever a test did, the helper must still be running at its end (the
// destructor fails the test otherwise) unless the test waited for its exit.
class Daemon {
 public:
  Daemon(const NetNamespace& ns, const std::string& tokenFile,
         const std::map<std::string, std::string>& env = {},
         const std::vector<std::string>& launcher = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  Process& process() { return process_; }
  // For a test that means the helper to end: its exit status, as waitExit.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  // A new connection to the control port.
  int connect() const { return ns_.connect(51829); }
  // What the helper sees as /run/wireguard.
  const std::string& runFolder() const { return runFolder_.path(); }

 private:
  const NetNamespace& ns_;
  TempFolder runFolder_;
  Process process_;
  bool endExpected_ = false;
};

// A file with `content` in a fresh temporary folder; both removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::string path_;
};

}  // namespace systemtest

/*
 * Turns messages into stamped lines and writes them whole to one descriptor. The formatted call
 * builds its text and hands it to the plain one, which stamps the line before taking the mutex,
 * then, when a path is followed, checks that path and writes. A replaced or missing file is
 * reopened and moved onto the same descriptor number, so the write that follows needs no change.
 */
#include "src/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/error.hpp"
#include "common/system_error.hpp"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the log file at `path` for appending: the file found there (the one
// newsyslog put in place of the old), or a new one with mode 0644 whatever
// the umask. Never through a link; O_NONBLOCK keeps a FIFO there from
// holding the logger until it is refused.
Result<int> openLogFile(const std::string& path) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // The second pass covers a file that appears between the two opens; if it vanishes again and
  // another is made, the loop ends with EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) fchmod(fd, 0644);
      else if (errno == EEXIST) continue;  // made in between: open that one
    }
    if (fd < 0) return systemError("open", path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error("open " + path + ": not a regular file");
    }
    // Clears O_NONBLOCK, needed only for the open; dup2 shares these status flags with the log's
    // descriptor.
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
  }
  return systemError("open", path, EEXIST);
}

}  // namespace

std::string logLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(logPrefix);
  line.append(stamp, n);
  line += message;
  // The prefix keeps the line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

Logger::Logger(int fd) : fd_(fd) {
  tzset();  // local time follows TZ as the process found it
}

bool Logger::follow(const std::string& path, std::chrono::milliseconds checkEvery) {
  struct stat written, named;
  if (fstat(fd_, &written) != 0 || !S_ISREG(written.st_mode)) return false;
  if (lstat(path.c_str(), &named) != 0 || !sameFile(written, named)) return false;
  std::lock_guard<std::mutex> hold(mu_);
  path_ = path;
  file_ = written;
  checkEvery_ = checkEvery;
  nextCheck_ = std::chrono::steady_clock::now() + checkEvery;
  return true;
}

void Logger::reopenIfMovedLocked(std::time_t now) {
  auto clock = std::chrono::steady_clock::now();
  if (clock < nextCheck_) return;
  // Set before the look, so a failing reopen is also retried only once per interval.
  nextCheck_ = clock + checkEvery_;
  struct stat named;
  if (lstat(path_.c_str(), &named) == 0 && sameFile(named, file_)) return;
  Result<int> reopened = openLogFile(path_);
  Error failure = reopened.error();
  if (reopened.ok()) {
    struct stat st;
    if (fstat(*reopened, &st) != 0 || dup2(*reopened, fd_) < 0) {
      failure = systemError("reopen", path_, errno);
    } else {
      file_ = st;
      toldReopenFailure_ = false;
    }
    ::close(*reopened);
  }
  if (failure && !toldReopenFailure_) {
    toldReopenFailure_ = true;
    // Written directly because mu_ is already held and print would lock it again; the notice
    // precedes the pending line.
    writeLocked(logLine(now, "log: " + failure.text() + "; writing on to the file that was there"));
  }
}

void Logger::writeLocked(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Drops the rest of the line; stopping on 0 too avoids looping forever.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Logger::print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::string line = logLine(now, message);
  std::lock_guard<std::mutex> hold(mu_);
  if (!path_.empty()) reopenIfMovedLocked(now);
  writeLocked(line);
}

void Logger::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (size > 0) {
    // One extra byte for vsnprintf's terminator: "abc" measures 3, gets 4, and pop_back leaves 3.
    message.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.pop_back();
  }
  va_end(args);
  print(message);
}

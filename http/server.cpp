#include "http/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/system_error.hpp"
#include "http/connection.hpp"
#include "http/socket.hpp"

namespace http {

struct Listener::StopSignal {
  std::mutex mu;
  bool stopped = false;
  std::function<void()> onStop;  // set while a serve() runs
};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds longestAcceptPause{1000};

// The layer's own diagnostics go straight to standard error, one write each.
void diagnose(const std::string& message) {
  std::string line = "http: " + message + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// One listener as the loop serves it.
struct Acceptor {
  Acceptor(Listener& listener, asio::io_context& io) : listener(listener), socket(io), pauseTimer(io) {}
  Listener& listener;
  tcp::acceptor socket;
  asio::steady_timer pauseTimer;
  std::chrono::milliseconds pause{0};
  std::optional<tcp::socket> held;  // accepted, waiting for room in the table
};

// One serve() call: the loop, its acceptors and the connections' shared
// state. Members are destroyed in reverse order: the executor's threads are
// joined before the loop drops what it still holds, and the table outlives
// both.
class Server {
 public:
  Server(const std::vector<Listener*>& listeners, Routes routes, ServerSettings settings)
      : routes_(std::move(routes)),
        table_(settings.maxConnections),
        inputBudget_(settings.inputBudget),
        context_{io_, routes_, settings, table_, inputBudget_, executor_},
        executor_(settings.executorThreads) {
    for (Listener* listener : listeners) acceptors_.push_back(std::make_unique<Acceptor>(*listener, io_));
  }

  Error run() {
    for (auto& a : acceptors_) {
      if (!watchStop(a->listener)) return stoppedError(a->listener);
    }
    for (auto& a : acceptors_) {
      boost::system::error_code ec;
      a->socket.assign(a->listener.ipv6() ? tcp::v6() : tcp::v4(), a->listener.fd(), ec);
      if (ec) {
        forgetStop();
        return Error("accept tcp " + a->listener.address() + ": " + systemReason(ec.value()));
      }
    }
    for (auto& a : acceptors_) accept(*a);
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        diagnose(std::string("connection failed: ") + e.what());  // that connection is dropped
      }
    }
    forgetStop();
    for (auto& a : acceptors_) {
      boost::system::error_code ignored;
      a->socket.release(ignored);  // the listener keeps its descriptor
    }
    return failure_;
  }

 private:
  static Error stoppedError(const Listener& listener) {
    return Error("accept tcp " + listener.address() + ": the listener was stopped");
  }

  // Lets Listener::stop() end this loop; false when it was stopped already.
  bool watchStop(Listener& listener) {
    auto& signal = *listener.stopSignal();
    std::lock_guard<std::mutex> hold(signal.mu);
    if (signal.stopped) return false;
    signal.onStop = [this, &listener] { asio::post(io_, [this, &listener] { end(stoppedError(listener)); }); };
    return true;
  }

  void forgetStop() {
    for (auto& a : acceptors_) {
      auto& signal = *a->listener.stopSignal();
      std::lock_guard<std::mutex> hold(signal.mu);
      signal.onStop = nullptr;
    }
  }

  void accept(Acceptor& a) {
    a.socket.async_accept([this, &a](boost::system::error_code ec, tcp::socket socket) {
      if (ended_) return;
      if (ec) return acceptFailed(a, ec.value());
      a.pause = std::chrono::milliseconds{0};
      prepareAccepted(socket.native_handle());
      admit(a, std::move(socket));
    });
  }

  // Starts serving `socket` once the table has room; while every connection
  // is carrying out a route, holds it and accepts no more on its listener
  // until one is done. Every listener shares the one table.
  void admit(Acceptor& a, tcp::socket socket) {
    if (!table_.makeRoom()) {
      a.held = std::move(socket);
      table_.onRoom([this] { asio::post(io_, [this] { retryHeld(); }); });
      return;
    }
    startConnection(context_, std::move(socket));
    accept(a);
  }

  void retryHeld() {
    if (ended_) return;
    for (auto& a : acceptors_) {
      if (a->held) admit(*a, std::move(*std::exchange(a->held, std::nullopt)));
    }
  }

  void acceptFailed(Acceptor& a, int error) {
    std::string reason = systemReason(error);
    if (!acceptFailurePasses(error)) return end(Error("accept tcp " + a.listener.address() + ": " + reason));
    a.pause = a.pause.count() == 0 ? firstAcceptPause : std::min(a.pause * 2, longestAcceptPause);
    diagnose("accept error: " + reason + "; retrying in " + std::to_string(a.pause.count()) + "ms");
    a.pauseTimer.expires_after(a.pause);
    a.pauseTimer.async_wait([this, &a](boost::system::error_code ec) {
      if (!ec && !ended_) accept(a);
    });
  }

  // Ends serving with `failure`: no more accepts, every connection closed.
  // The loop runs on until deferred work has come back.
  void end(Error failure) {
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(failure);
    for (auto& a : acceptors_) {
      boost::system::error_code ignored;
      a->socket.cancel(ignored);
      a->pauseTimer.cancel();
      a->held.reset();
    }
    table_.onRoom(nullptr);
    for (ConnectionTable::Member* member : table_.members()) {
      table_.leave(*member);
      member->evict();
    }
  }

  const Routes routes_;
  ConnectionTable table_;
  InputBudget inputBudget_;  // outlives the connections, as the table does
  asio::io_context io_{1};
  ServerContext context_;
  Executor executor_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  bool ended_ = false;
  Error failure_;
};

}  // namespace

Listener::Listener(int fd, std::string address)
    : fd_(fd), address_(std::move(address)), stop_(std::make_shared<StopSignal>()) {}

Result<Listener> Listener::open(std::string_view address) {
  Result<int> fd = openListenSocket(address);
  if (!fd.ok()) return fd.error();
  return Listener(*fd, std::string(address));
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)), stop_(std::move(other.stop_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

uint16_t Listener::port() const {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

bool Listener::ipv6() const { return !address_.empty() && address_.front() == '['; }

void Listener::stop() {
  std::lock_guard<std::mutex> hold(stop_->mu);
  stop_->stopped = true;
  if (stop_->onStop) stop_->onStop();
}

Error serve(const std::vector<Listener*>& listeners, Routes routes, ServerSettings settings) {
  try {
    return Server(listeners, std::move(routes), settings).run();
  } catch (const std::exception& e) {
    // The loop could not be set up (out of descriptors or memory).
    return Error("serve " + listeners.front()->address() + ": " + e.what());
  }
}

Error serve(Listener& listener, Routes routes, ServerSettings settings) {
  return serve(std::vector<Listener*>{&listener}, std::move(routes), settings);
}

}  // namespace http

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

// One serve() call: the loop, its acceptor and the connections' shared state.
// Members are destroyed in reverse order: the executor's threads are joined
// before the loop drops what it still holds, and the table outlives both.
class Server {
 public:
  Server(Listener& listener, Routes routes, ServerSettings settings)
      : listener_(listener),
        routes_(std::move(routes)),
        table_(settings.maxConnections),
        context_{io_, routes_, settings, table_, executor_},
        executor_(settings.executorThreads) {}

  Error run() {
    if (!watchStop()) return stoppedError();
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), listener_.fd(), ec);
    if (ec) return Error("accept tcp " + listener_.address() + ": " + systemReason(ec.value()));
    accept();
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        diagnose(std::string("connection failed: ") + e.what());  // that connection is dropped
      }
    }
    {
      std::lock_guard<std::mutex> hold(listener_.stopSignal()->mu);
      listener_.stopSignal()->onStop = nullptr;
    }
    acceptor_.release(ec);  // the listener keeps its descriptor
    return failure_;
  }

 private:
  Error stoppedError() const { return Error("accept tcp " + listener_.address() + ": the listener was stopped"); }

  // Lets Listener::stop() end this loop; false when it was stopped already.
  bool watchStop() {
    auto& signal = *listener_.stopSignal();
    std::lock_guard<std::mutex> hold(signal.mu);
    if (signal.stopped) return false;
    signal.onStop = [this] { asio::post(io_, [this] { end(stoppedError()); }); };
    return true;
  }

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ended_) return;
      if (ec) return acceptFailed(ec.value());
      pause_ = std::chrono::milliseconds{0};
      prepareAccepted(socket.native_handle());
      admit(std::move(socket));
    });
  }

  // Starts serving `socket` once the table has room; while every connection
  // is carrying out a route, holds it and accepts no more until one is done.
  void admit(tcp::socket socket) {
    if (!table_.makeRoom()) {
      held_ = std::move(socket);
      table_.onRoom([this] { asio::post(io_, [this] { retryHeld(); }); });
      return;
    }
    startConnection(context_, std::move(socket));
    accept();
  }

  void retryHeld() {
    if (ended_ || !held_) return;
    admit(std::move(*std::exchange(held_, std::nullopt)));
  }

  void acceptFailed(int error) {
    std::string reason = systemReason(error);
    if (!acceptFailurePasses(error)) return end(Error("accept tcp " + listener_.address() + ": " + reason));
    pause_ = pause_.count() == 0 ? firstAcceptPause : std::min(pause_ * 2, longestAcceptPause);
    diagnose("accept error: " + reason + "; retrying in " + std::to_string(pause_.count()) + "ms");
    pauseTimer_.expires_after(pause_);
    pauseTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec && !ended_) accept();
    });
  }

  // Ends serving with `failure`: no more accepts, every connection closed.
  // The loop runs on until deferred work has come back.
  void end(Error failure) {
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(failure);
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    pauseTimer_.cancel();
    held_.reset();
    table_.onRoom(nullptr);
    for (ConnectionTable::Member* member : table_.members()) {
      table_.leave(*member);
      member->evict();
    }
  }

  Listener& listener_;
  const Routes routes_;
  ConnectionTable table_;
  asio::io_context io_{1};
  ServerContext context_;
  Executor executor_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer pauseTimer_{io_};
  std::optional<tcp::socket> held_;
  std::chrono::milliseconds pause_{0};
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
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  return ntohs(bound.sin_port);
}

void Listener::stop() {
  std::lock_guard<std::mutex> hold(stop_->mu);
  stop_->stopped = true;
  if (stop_->onStop) stop_->onStop();
}

Error serve(Listener& listener, Routes routes, ServerSettings settings) {
  try {
    return Server(listener, std::move(routes), settings).run();
  } catch (const std::exception& e) {
    // The loop could not be set up (out of descriptors or memory).
    return Error("serve " + listener.address() + ": " + e.what());
  }
}

}  // namespace http

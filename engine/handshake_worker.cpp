// The handshake worker: one thread that answers initiations, completes our
// own handshakes from responses, and takes cookies from cookie replies.
//
// Every initiation and response must carry a valid mac1. When the queue is
// long (UNDER_LOAD_QUEUE_THRESHOLD, and for UNDER_LOAD_AFTER_TIME after) the
// device is under load: a message without a valid mac2 gets a cookie reply
// instead of an answer, and each source address may pass at most
// HANDSHAKES_PER_SECOND_UNDER_LOAD messages a second (burst
// HANDSHAKE_BURST_UNDER_LOAD; rate_limiter.hpp). The queue holds at most
// QUEUE_HANDSHAKE_SIZE messages; more are dropped.
#include "engine/device.hpp"

namespace wg {
namespace {

// The source as cookies are computed over it: address bytes, then the port
// in network order.
std::size_t sourceBytes(const Endpoint& source, std::uint8_t out[18]) {
  const IpAddress address = source.address();
  const std::size_t length = address.family == IpFamily::v4 ? 4 : 16;
  std::memcpy(out, address.bytes.data(), length);
  out[length] = static_cast<std::uint8_t>(source.port() >> 8);
  out[length + 1] = static_cast<std::uint8_t>(source.port());
  return length + 2;
}

}  // namespace

void Device::queueHandshake(const Datagram& datagram) {
  if (datagram.size > MESSAGE_INITIATION_SIZE) return;  // the largest handshake message
  std::lock_guard lock(handshakeMu_);
  if (handshakeQueue_.size() >= QUEUE_HANDSHAKE_SIZE || closing_) return;
  HandshakeJob& job = handshakeQueue_.emplace_back();
  std::memcpy(job.bytes.data(), datagram.data, datagram.size);
  job.size = datagram.size;
  job.source = datagram.endpoint;
  handshakeReady_.notify_one();
}

void Device::handshakeWorker() {
  std::unique_lock lock(handshakeMu_);
  for (;;) {
    handshakeReady_.wait(lock, [this] { return closing_ || !handshakeQueue_.empty(); });
    if (closing_) return;
    const TimePoint t = now();
    if (handshakeQueue_.size() >= UNDER_LOAD_QUEUE_THRESHOLD) underLoadUntil_ = t + UNDER_LOAD_AFTER_TIME;
    const bool underLoad = underLoadUntil_ && t < *underLoadUntil_;
    HandshakeJob job = handshakeQueue_.front();
    handshakeQueue_.pop_front();
    lock.unlock();
    processHandshake(std::span(job.bytes.data(), job.size), job.source, underLoad);
    // Deriving a session's keys leaves copies in dead stack frames, which
    // would outlive the session on this long-lived thread.
    wipeDeadStack();
    lock.lock();
  }
}

void Device::processHandshake(std::span<uint8_t> message, const Endpoint& source, bool underLoad) {
  if (messageType(message) == MESSAGE_COOKIE_REPLY) {
    if (auto reply = MessageCookieReply::fromBytes(message)) handleCookieReply(*reply);
    return;
  }
  const TimePoint t = now();
  std::uint8_t sourceId[18];
  const std::size_t sourceLength = sourceBytes(source, sourceId);
  const std::span<const std::uint8_t> sourceSpan(sourceId, sourceLength);
  MacCheck check;
  {
    std::shared_lock lock(configMu_);
    if (!cookieChecker_) return;
    check = cookieChecker_->check(message, sourceSpan, t);
    if (check == MacCheck::invalidMac1) return;
    if (underLoad && check != MacCheck::validMac2) {
      Result<MessageCookieReply> reply = cookieChecker_->createReply(message, sourceSpan, t);
      lock.unlock();
      if (reply.ok()) {
        Datagram datagram{reply->asBytes().data(), MESSAGE_COOKIE_REPLY_SIZE, MESSAGE_COOKIE_REPLY_SIZE, source};
        if (Error err = bind_->send(std::span(&datagram, 1))) log_.verbosef("cookie reply: %s", err.text().c_str());
      }
      return;
    }
  }
  if (underLoad && !rateLimiter_.admit(source.address(), t)) return;
  if (auto initiation = MessageInitiation::fromBytes(message)) {
    handleInitiation(*initiation, source);
  } else if (auto response = MessageResponse::fromBytes(message)) {
    handleResponse(*response, source);
  }
}

void Device::handleInitiation(const MessageInitiation& message, const Endpoint& source) {
  const TimePoint t = now();
  std::optional<StaticIdentity> identity;
  std::optional<OpenedInitiation> opened;
  PeerHandle peer;
  {
    std::shared_lock lock(configMu_);
    if (!identity_) return;
    Result<OpenedInitiation> result = openInitiation(*identity_, message);
    if (!result.ok()) {
      log_.verbosef("dropped an initiation that did not authenticate");
      return;
    }
    auto it = peers_.find(result->initiatorStatic);
    if (it == peers_.end()) {
      log_.verbosef("dropped an initiation from an unknown peer");
      return;
    }
    peer = it->second;
    identity = identity_;
    opened = std::move(*result);
  }
  std::optional<MessageResponse> response;
  {
    // The handshake and the indices change together under the peer's lock.
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    // Accepting abandons an initiation of ours in flight, and its index.
    const std::optional<std::uint32_t> abandoned = peer->handshake.pendingLocalIndex();
    if (Error err = peer->handshake.acceptInitiation(*identity, *opened, t)) {
      log_.verbosef("dropped an initiation: %s", err.text().c_str());
      return;
    }
    if (abandoned) sessions_.remove(*abandoned);
    Result<std::uint32_t> index = sessions_.insert(Session{peer, nullptr, nullptr});
    if (!index.ok()) {
      peer->handshake.clear();
      log_.errorf("handshake: %s", index.error().text().c_str());
      return;
    }
    Result<Handshake::Response> answer = peer->handshake.createResponse(*index, t);
    if (!answer.ok()) {
      sessions_.remove(*index);
      log_.errorf("handshake response failed: %s", answer.error().text().c_str());
      return;
    }
    if (!peer->cookies.addMacs(answer->message.asBytes(), t) || !installKeypairLocked(peer, answer->keypair)) {
      sessions_.remove(*index);
      return;
    }
    response = answer->message;
    updateEndpoint(*peer, source);
    // A response is a handshake we sent: an initiation of ours now would
    // cross it and start a second session.
    peer->lastHandshakeSent = t;
    peer->timers.authenticatedPacketReceived();
    peer->timers.packetTraversal(t);
    peer->timers.sessionDerived(t);
    noteTimers(*peer);
  }
  peer->rxBytes += MESSAGE_INITIATION_SIZE;
  log_.verbosef("answering a handshake initiation");
  sendHandshakeMessage(peer, response->asBytes());
}

void Device::handleResponse(const MessageResponse& message, const Endpoint& source) {
  const TimePoint t = now();
  std::optional<Session> session = sessions_.lookup(loadLe32(message.receiver.data()));
  if (!session || session->keypair) return;
  const PeerHandle peer = session->peer;
  std::optional<StaticIdentity> identity;
  {
    std::shared_lock lock(configMu_);
    identity = identity_;
  }
  if (!identity) return;
  bool nothingStaged;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    Result<std::shared_ptr<Keypair>> keypair = peer->handshake.consumeResponse(*identity, message, t);
    if (!keypair.ok()) {
      log_.verbosef("dropped a response: %s", keypair.error().text().c_str());
      return;
    }
    if (!installKeypairLocked(peer, *keypair)) return;
    updateEndpoint(*peer, source);
    peer->timers.handshakeComplete();
    peer->rekeyRequestedOnReceive = false;
    peer->timers.authenticatedPacketReceived();
    peer->timers.packetTraversal(t);
    peer->timers.sessionDerived(t);
    noteTimers(*peer);
    nothingStaged = peer->staged.empty();
  }
  peer->rxBytes += MESSAGE_RESPONSE_SIZE;
  peer->lastHandshakeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  log_.verbosef("handshake complete (we initiated)");
  // The responder may send only once it has heard from us under the new
  // keypair: staged packets do that, or else a keepalive.
  if (nothingStaged) {
    sendKeepalive(peer);
  } else {
    flushStaged(peer);
  }
}

void Device::handleCookieReply(const MessageCookieReply& message) {
  std::optional<Session> session = sessions_.lookup(loadLe32(message.receiver.data()));
  if (!session) return;
  if (Error err = session->peer->cookies.consumeReply(message, now())) {
    log_.verbosef("dropped a cookie reply: %s", err.text().c_str());
  } else {
    log_.verbosef("took a cookie: the peer is under load");
  }
}

bool Device::installKeypairLocked(const PeerHandle& peer, const std::shared_ptr<Keypair>& keypair) {
  if (!sessions_.replace(keypair->localIndex(), Session{peer, keypair, std::make_shared<Session::Window>()})) {
    log_.errorf("handshake: its session index was freed before the keypair was installed");
    return false;
  }
  forgetKeypairs(peer->keypairs.install(keypair));
  return true;
}

void Device::forgetKeypairs(const std::vector<std::shared_ptr<Keypair>>& dropped) {
  for (const std::shared_ptr<Keypair>& keypair : dropped) sessions_.remove(keypair->localIndex());
}

}  // namespace wg

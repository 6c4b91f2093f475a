#include "adapters/tunnel_request_json.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/utf8.hpp"

namespace {

using json = nlohmann::json;

enum class Field { Unknown, PrivateKey, Address, MTU, Peer, PublicKey, Endpoint, AllowedIPs, Keepalive };

// Where the reader stands in the one shape it accepts:
// {..., "peer": {..., "allowedIPs": [...]}}.
enum class Place { Start, Request, Peer, Routes, End };

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct FieldName {
  std::string_view key;
  Field field;
};

constexpr FieldName requestFields[] = {
    {"privateKey", Field::PrivateKey}, {"address", Field::Address},
    {"mtu", Field::MTU}, {"peer", Field::Peer}};
constexpr FieldName peerFields[] = {
    {"publicKey", Field::PublicKey}, {"endpoint", Field::Endpoint},
    {"allowedIPs", Field::AllowedIPs}, {"keepalive", Field::Keepalive}};

// No two names of one record differ only in case, so a match without regard
// to case is the exact match whenever there is one.
template <size_t N>
Field fieldNamed(const FieldName (&names)[N], std::string_view key) {
  for (const FieldName& name : names) {
    if (equalsIgnoringAsciiCase(name.key, key)) return name.field;
  }
  return Field::Unknown;
}

// Fills a TunnelConfig from the parser's events. Returning false stops the
// parse; failure() then says why, in words that quote nothing of the body.
class RequestReader : public nlohmann::json_sax<json> {
 public:
  explicit RequestReader(TunnelConfig& request) : request_(request) {}

  // True once one whole value has been read into the request.
  bool finished() const { return place_ == Place::End; }
  // Why reading stopped early, or null.
  const char* failure() const { return failure_; }

  bool null() override {
    if (skipping()) return true;
    if (place_ == Place::Start) return finish();
    if (place_ == Place::Routes) return appendRoute("");
    return assignZero();
  }

  bool boolean(bool) override { return skipping() || ignoredValue() || fail("wrong type"); }

  bool number_integer(number_integer_t value) override {
    if (skipping() || ignoredValue()) return true;
    return assignInteger(value);
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (skipping() || ignoredValue()) return true;
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) return fail("integer out of range");
    return assignInteger(int64_t(value));
  }

  bool number_float(number_float_t, const string_t&) override {
    return skipping() || ignoredValue() || fail("not a whole number");
  }

  bool string(string_t& value) override {
    if (skipping() || ignoredValue()) return true;
    if (place_ == Place::Routes) return appendRoute(std::move(value));
    if (std::string* text = textField()) {
      *text = std::move(value);
      return true;
    }
    return fail("wrong type");
  }

  bool binary(binary_t&) override { return fail("wrong type"); }

  bool start_object(std::size_t) override {
    if (skipping() || ignoredValue()) return skipNested();
    if (place_ == Place::Start) {
      place_ = Place::Request;
      return true;
    }
    if (place_ == Place::Request && pending_ == Field::Peer) {
      request_.Peer = {};
      place_ = Place::Peer;
      return true;
    }
    return fail("wrong type");
  }

  bool key(string_t& key) override {
    if (skipping()) return true;
    pending_ = place_ == Place::Peer ? fieldNamed(peerFields, key) : fieldNamed(requestFields, key);
    return true;
  }

  bool end_object() override {
    if (skipping()) return leaveNested();
    if (place_ == Place::Peer) {
      place_ = Place::Request;
      return true;
    }
    return finish();
  }

  bool start_array(std::size_t) override {
    if (skipping() || ignoredValue()) return skipNested();
    if (place_ == Place::Peer && pending_ == Field::AllowedIPs) {
      request_.Peer.AllowedIPs.clear();
      place_ = Place::Routes;
      return true;
    }
    return fail("wrong type");
  }

  bool end_array() override {
    if (skipping()) return leaveNested();
    place_ = Place::Peer;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The parser's own message may quote the body, a private key included.
    return fail("malformed JSON");
  }


 private:
  bool fail(const char* why) {
    failure_ = why;
    return false;
  }

  bool finish() {
    place_ = Place::End;
    return true;
  }

  // Inside the value of an unknown key: every event until it closes is ignored.
  bool skipping() const { return skipDepth_ > 0; }
  bool skipNested() {
    ++skipDepth_;
    return true;
  }
  bool leaveNested() {
    --skipDepth_;
    return true;
  }

  // A value for a key that names no field: ignored, whatever its type.
  bool ignoredValue() const {
    return (place_ == Place::Request || place_ == Place::Peer) && pending_ == Field::Unknown;
  }

  bool appendRoute(std::string route) {
    request_.Peer.AllowedIPs.push_back(std::move(route));
    return true;
  }

  // The field the pending key names; keys are looked up in the table of the
  // record being read, so the field alone says where it lives.
  std::string* textField() {
    switch (pending_) {
      case Field::PrivateKey: return &request_.PrivateKey;
      case Field::Address: return &request_.Address;
      case Field::PublicKey: return &request_.Peer.PublicKey;
      case Field::Endpoint: return &request_.Peer.Endpoint;
      default: return nullptr;
    }
  }

  int64_t* integerField() {
    switch (pending_) {
      case Field::MTU: return &request_.MTU;
      case Field::Keepalive: return &request_.Peer.Keepalive;
      default: return nullptr;
    }
  }

  bool assignInteger(int64_t value) {
    int64_t* field = integerField();
    if (!field) return fail("wrong type");
    *field = value;
    return true;
  }

  bool assignZero() {
    if (std::string* text = textField()) {
      text->clear();
    } else if (int64_t* integer = integerField()) {
      *integer = 0;
    } else if (pending_ == Field::Peer) {
      request_.Peer = {};
    } else if (pending_ == Field::AllowedIPs) {
      request_.Peer.AllowedIPs.clear();
    }
    return true;
  }

  TunnelConfig& request_;
  Place place_ = Place::Start;
  Field pending_ = Field::Unknown;
  int skipDepth_ = 0;
  const char* failure_ = nullptr;
};

}  // namespace

Result<TunnelConfig> decodeTunnelRequest(std::string_view body) {
  std::string text = replaceInvalidUtf8(body.substr(0, tunnelRequestLimit));
  TunnelConfig request;
  RequestReader reader(request);
  try {
    constexpr bool strict = false;  // stop after the first value
    json::sax_parse(text, &reader, json::input_format_t::json, strict);
  } catch (const json::exception&) {
    return Error("tunnel request: malformed JSON");
  }
  if (!reader.finished()) {
    return Error(std::string("tunnel request: ") + (reader.failure() ? reader.failure() : "malformed JSON"));
  }
  return request;
}

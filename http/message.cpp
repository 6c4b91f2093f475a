/*
 * Carries a request's deferred work and body between a route and the server, and gathers the
 * route's answer until it is sent. A route calls defer, the server takes that work and gives the
 * request a body, and the work then drains it through readBody. On the response, headers can
 * change only until a status or the first body write fixes the status.
 */
#include "http/server.hpp"
#include "http/target.hpp"

namespace http {

Request::Request(std::string method, std::string path, std::string host, std::vector<Header> headers)
    : method_(std::move(method)),
      path_(std::move(path)),
      host_(std::move(host)),
      headers_(std::move(headers)) {}

void Request::defer(Route work, size_t bodyBytes, Executor* lane) { deferred_ = {std::move(work), bodyBytes, lane}; }

Route offLoop(Route work, size_t bodyBytes, Executor* lane) {
  return [work = std::move(work), bodyBytes, lane](Response&, Request& request) {
    request.defer(work, bodyBytes, lane);
  };
}

Result<std::string> Request::readBody(size_t limit) {
  if (!body_) return Error("no body was read for this route");
  if (!body_->ok()) return body_->error();
  // A reference to the stored body, so each call continues where the last stopped: "abcdef" read
  // with limit 4 gives "abcd", then "ef", then an empty string.
  std::string& rest = **body_;
  std::string out = rest.substr(0, limit);
  rest.erase(0, out.size());
  return out;
}

const std::string& headerValue(const std::vector<Header>& fields, std::string_view name) {
  // Static, because the reference returned must outlive this call.
  static const std::string none;
  for (const auto& [key, value] : fields) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return none;
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers_) {
    if (equalsIgnoringCase(key, name)) values.push_back(value);
  }
  return values;
}

void Response::setHeader(std::string_view name, std::string value) {
  if (status_ != 0) return;
  if (headers_.empty()) headers_.reserve(4);  // a route's usual few, in one allocation
  std::erase_if(headers_, [&](const Header& h) { return equalsIgnoringCase(h.first, name); });
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::sendStatus(int code) {
  if (status_ == 0) status_ = code;
}

void Response::write(std::string_view bytes) {
  sendStatus(200);
  body_ += bytes;
}

}  // namespace http

/*
 * Holds the data passed between the connection code and a route: a status of 0 means still open,
 * and the first nonzero one freezes the headers while the body can keep growing.
 */
#include "adapters/http.hpp"
#include "adapters/http_target.hpp"

namespace http {

Request::Request(std::string method, std::string path, std::string host,
                 std::vector<Header> headers, BodyReader body)
    : method_(std::move(method)),
      path_(std::move(path)),
      host_(std::move(host)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

const std::string& headerValue(const std::vector<Header>& fields, std::string_view name) {
  // Static because a reference is returned: the empty result must outlive the call.
  static const std::string none;
  for (const auto& [key, value] : fields) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return none;
}

void Response::setHeader(std::string_view name, std::string value) {
  if (status_ != 0) return;
  std::erase_if(headers_, [&](const Header& h) { return equalsIgnoringCase(h.first, name); });
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::sendStatus(int code) {
  if (status_ == 0) status_ = code;
}

void Response::write(std::string_view bytes) {
  // No effect once a status is set; otherwise even an empty write fixes 200.
  sendStatus(200);
  body_ += bytes;
}

}  // namespace http

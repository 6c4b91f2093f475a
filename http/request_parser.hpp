// Beast's request parser, collecting the request line, the header fields in
// order (at most headerFieldLimit, trailer fields included) and the body bytes.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 0;
  std::vector<Header> fields;
  std::string body;  // parsed body bytes not yet handed on

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  size_t fieldsSeen_ = 0;  // header and trailer fields

  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                       int versionNumber, error_code&) override {
    method = std::string(methodText);
    target = std::string(targetText);
    version = versionNumber;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  // Trailer fields count toward the limit but are not kept: no route reads them.
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override {
    if (++fieldsSeen_ > headerFieldLimit) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (is_header_done()) return;
    if (fields.empty()) fields.reserve(8);  // room for a usual request's fields at once
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace http

// Request targets: their forms, their paths and the Host values accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// ASCII letters compare without regard to case, as header names and schemes do.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct Target {
  std::string authority;  // host[:port] of an absolute-form target; empty for origin-form
  std::string path;       // starts with "/"
  std::string query;      // after "?", without it
};

// Splits an origin-form ("/path?query") or absolute-form
// ("http://host:port/path?query") target; nothing for any other form.
std::optional<Target> parseTarget(std::string_view target);

// The path with doubled slashes and "." and ".." segments resolved; a trailing
// slash is kept. A clean path comes back unchanged.
std::string cleanPath(std::string_view path);

// Whether `path` holds only RFC 3986's path characters (letters, digits,
// -._~!$&'()*+,;=:@ and "/") and well-formed %-escapes. A backslash is not
// one: browsers read it as "/", so a redirect to "/\evil.example" would lead
// off the machine.
bool validPath(std::string_view path);

// Whether `host` holds only the bytes a Host value may carry (letters, digits
// and !$%&'()*+,-.:;=[]_~). The empty value is valid.
bool validHost(std::string_view host);

}  // namespace http

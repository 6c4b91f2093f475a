/*
 * String routines for request targets, without shared mutable state. parseTarget() splits a target
 * into authority, path and query; cleanPath() rebuilds a path from its segments, and the two
 * validators check bytes against fixed sets. None of them decodes %-escapes: they stay in the
 * results as sent.
 */
#include "http/target.hpp"

#include <strings.h>

#include <algorithm>
#include <vector>

namespace http {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Target> parseTarget(std::string_view target) {
  Target out;
  if (target.empty()) return std::nullopt;
  if (target[0] != '/') {
    size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string_view scheme = target.substr(0, schemeEnd);
    if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) {
      return std::nullopt;
    }
    target.remove_prefix(schemeEnd + 3);
    size_t end = target.find_first_of("/?");
    out.authority = std::string(target.substr(0, end));
    target.remove_prefix(end == std::string_view::npos ? target.size() : end);
  }
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  out.path = path.empty() ? std::string(1, '/') : std::string(path);
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  return out;
}

namespace {

// Whether `path` is already its clean form: no empty segment but a trailing
// one, no "." or "..".
bool alreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Stops once start reaches the size, so the empty piece after a final slash goes unchecked:
  // "/a/" is clean, "/a//" is not.
  for (size_t start = 1; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end < path.size())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  bool trailingSlash = !path.empty() && path.back() == '/';
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  // An empty result means the root: "/a/.." becomes "/", while "/a/b/.." becomes "/a" with no
  // slash added.
  if (out.empty() || trailingSlash) out += '/';
  return out;
}

namespace {

// Explicit ranges don't depend on the locale, and bytes above 127 fall outside them.
bool alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool validHost(std::string_view host) {
  static constexpr std::string_view allowed = "!$%&'()*+,-.:;=[]_~";
  for (char c : host) {
    if (!alphanumeric(c) && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validPath(std::string_view path) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must lie inside the path: in "/%4", i is 1 and i + 2 equals the size 3, so it
      // is refused.
      if (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) return false;
      i += 2;
    } else if (!alphanumeric(c) && allowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace http

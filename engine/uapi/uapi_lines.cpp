/*
 * Walks a text line by line through views into it, which the caller must keep alive, and splits
 * each line at its first "=".
 */
#include "engine/uapi/uapi_lines.hpp"

namespace wg::uapi {

LineReader::Status LineReader::next() {
  if (rest_.empty()) return Status::end;
  ++number_;
  const size_t newline = rest_.find('\n');
  std::string_view line = rest_.substr(0, newline);
  // Without the npos case, newline + 1 would wrap to 0 and the last line would be read forever.
  rest_ = newline == std::string_view::npos ? std::string_view() : rest_.substr(newline + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // An empty line closes the request on the socket: only more empty lines
    // may follow it.
    for (char c : rest_) {
      if (c != '\n' && c != '\r') return Status::textAfterEmpty;
    }
    // Emptied so that further calls also return end.
    rest_ = {};
    return Status::end;
  }
  return splitLine(line, key_, value_) ? Status::line : Status::noEquals;
}

bool splitLine(std::string_view line, std::string_view& key, std::string_view& value) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = line.substr(0, equals);
  value = line.substr(equals + 1);
  return true;
}

}  // namespace wg::uapi

// Splits configuration-protocol text into "key=value" lines, for the set and
// get parsers.
#pragma once

#include <string_view>

namespace wg::uapi {

// Splits one line (without its "\n"; one "\r" at its end is dropped) at its
// first "=": false when it has none.
bool splitLine(std::string_view line, std::string_view& key, std::string_view& value);

class LineReader {
 public:
  enum class Status {
    line,             // key() and value() hold the next line
    end,              // nothing but empty lines is left
    noEquals,         // the line has no "="
    textAfterEmpty,   // an empty line is followed by more text
  };

  explicit LineReader(std::string_view text) : rest_(text) {}

  // Reads the next line. Each line ends at "\n" or at the end of the text;
  // one "\r" before the "\n" is dropped. The key is everything before the
  // first "=", the value everything after it.
  Status next();

  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }
  int number() const { return number_; }  // of the line last read, from 1

 private:
  std::string_view rest_;
  std::string_view key_;
  std::string_view value_;
  int number_ = 0;
};

}  // namespace wg::uapi

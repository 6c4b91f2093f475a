// The byte form of every JSON answer: compact, keys in ascending byte order,
// strings escaped so that the text is safe to embed in HTML and JavaScript.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

// A value of an answer object: a text, a boolean or a signed 64-bit integer.
using JsonValue = std::variant<std::string, bool, int64_t>;

// An answer object. std::map orders std::string keys by their bytes taken as
// unsigned, which is the order the answers promise.
using JsonObject = std::map<std::string, JsonValue>;

// `text` as a JSON string with its quotes: '"' and '\' escaped with a
// backslash; \b \t \n \f \r; other bytes below 0x20 as \u00xx (lowercase hex);
// '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029;
// every other character, 0x7F included, as its UTF-8 bytes. Each byte that
// does not start a valid UTF-8 sequence becomes U+FFFD.
std::string jsonString(std::string_view text);

// The compact text of `object`, without a trailing newline.
std::string jsonText(const JsonObject& object);

// Quoting outside text for a message, so that every byte of it shows.
#pragma once

#include <string>
#include <string_view>

// `text` in double quotes. A '"' or '\' gets a backslash before it; \a \b \f
// \n \r \t \v stand for those control characters; \xNN (lowercase hex) for
// any other control byte below 0x80 and for each byte that is not part of a
// valid UTF-8 sequence; \uNNNN or \UNNNNNNNN for every other character that is
// not printable (see isPrintable). Printable characters, non-ASCII ones
// included, are kept as they are.
std::string quotedText(std::string_view text);

// Decoding of the "/up" body: one JSON value into a TunnelConfig.
#pragma once

#include <cstddef>
#include <string_view>

#include "adapters/tunnel_config.hpp"
#include "common/error.hpp"

// How much of an "/up" body is read; the rest is never looked at.
inline constexpr size_t tunnelRequestLimit = 16384;

// Decodes the first JSON value of `body` (cut to tunnelRequestLimit bytes
// first) into a fresh TunnelConfig; whatever follows that value is not read.
// - The value is an object or null (null gives the empty request).
// - Keys match field names exactly or, failing that, without regard to ASCII
//   letter case; other keys are ignored, whatever their value.
// - A null or absent field keeps its zero value; a null in "allowedIPs" is an
//   empty text. A field named twice takes the later value; a later "peer" or
//   "allowedIPs" replaces the earlier one as a whole.
// - Integers must be whole JSON numbers without fraction or exponent, within
//   the signed 64-bit range.
// - Bytes that are not valid UTF-8 are read as U+FFFD.
// Any other value, a wrong type, malformed JSON or a value cut off by the limit
// fails. The error's text names no value of the body, so no secret leaks
// through it; callers answer a client with a fixed text anyway.
Result<TunnelConfig> decodeTunnelRequest(std::string_view body);

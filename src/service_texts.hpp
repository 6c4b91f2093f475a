// The bytes of the files that install writes.
#pragma once

#include <array>
#include <string>

// The launchd property list: the job helperLabel runs helperPath with the one
// argument "run", at load and at every system start, again whenever it exits,
// as root, with its standard error going to helperLogPath.
std::string propertyListText();

// The newsyslog.conf(5) line for helperLogPath: rotated when it reaches
// 5 MiB, five old logs kept, uncompressed, mode 0644 as launchd creates it,
// and no process signalled (launchd opens the log when it starts the helper).
std::string logRotationText();

// The token file's content: the 32 bytes as 64 lowercase hex digits, high
// four bits first, then a newline.
std::string tokenText(const std::array<unsigned char, 32>& secret);

// Where the installed service lives. Fixed: nothing moves these paths (the
// daemon's own token-file override is for tests and reads, never installs).
#pragma once

inline constexpr const char* helperLabel = "com.tarnwick.network.helper";
inline constexpr const char* helperPath = "/Library/PrivilegedHelperTools/com.tarnwick.network.helper";
inline constexpr const char* plistPath = "/Library/LaunchDaemons/com.tarnwick.network.helper.plist";
inline constexpr const char* supportDir = "/Library/Application Support/Velmo Network";
// The daemon's secret: 64 lowercase hex digits and a newline, readable only
// by the app's user. Written by install, read by run.
inline constexpr const char* tokenPath = "/Library/Application Support/Velmo Network/helper-token";
// The daemon's standard error, named in the property list.
inline constexpr const char* helperLogPath = "/var/log/velmo-network-helper.log";
// newsyslog(8)'s rules for rotating that log, read from its folder of
// drop-in files. On macOS /etc is a link to /private/etc, and the installer
// writes only through real folders.
#ifdef __APPLE__
inline constexpr const char* logRotationPath = "/private/etc/newsyslog.d/velmo-network-helper.conf";
#else
inline constexpr const char* logRotationPath = "/etc/newsyslog.d/velmo-network-helper.conf";
#endif
// launchd's name for the service in the system domain.
inline constexpr const char* serviceTarget = "system/com.tarnwick.network.helper";

inline constexpr const char* launchctlPath = "/bin/launchctl";
inline constexpr const char* xattrPath = "/usr/bin/xattr";

// Appended to a final path to name the file that is written first and then
// renamed over it, so no reader ever sees a partial file.
inline constexpr const char* replacementSuffix = ".new";

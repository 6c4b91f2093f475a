// Installing the running program as a launchd system daemon, and taking it
// away again. Both run on the main thread alone, step after step.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "src/files.hpp"
#include "src/mach_o.hpp"

// As root, in two halves. First, with the running service untouched, stages
// every new file beside its final path (".new"): a copy of the running
// program (opened before anything else, see copyRunningProgram) for
// helperPath, a fresh token readable only by the user `userText` (a decimal
// user id) for tokenPath, the property list for plistPath and the log's
// rotation rules for logRotationPath. Then boots out the earlier copy of the
// service, waiting until launchd has let it go, renames the new files into
// place (keeping the ones they replace), removes the program's quarantine and
// bootstraps the service (see bootstrap()). Should anything fail after the
// bootout where an earlier installation stood, the earlier files (its token
// too, which its app holds) go back in place and its service is bootstrapped
// again; the error then ends in a line that says whether the previous helper
// is running again. Sets the umask to 022 first. Refuses, before anything
// changes, when an existing folder on the way to those paths is a link, is
// not owned by root or is writable by group or others. Errors: "needs
// administrator rights"; "--user must be the numeric uid of the app's user";
// refusal on a system without launchd; "unsafe folder <folder>: <reason>";
// the failure to open the running program; the failure of a file operation,
// of the check of the copy or of the bootstrap, unchanged.
Error install(const std::string& userText);

// Copies the program open at `programFd` to `destination`'s ".new" file
// (mode 0755, root's) and, when `running` is given, reads that copy back
// from the folder only root can write and checks that it carries the running
// image's UUID: bytes changed in the source after openRunningProgram checked
// it never reach `destination`. Hands the copy back uncommitted. Errors: the
// copy's; checkHoldsImage's (the ".new" file is then removed).
Result<Replacement> copyRunningProgram(int programFd, const std::string& programName,
                                       const std::string& destination,
                                       const std::optional<MachOIdentity>& running);

// As root: boots the service out and removes the files install writes (the
// property list, the program, the token, the log's rotation rules and their
// ".new" and ".old" files), then
// supportDir if it is empty, ignoring every failure. Files in a folder that
// another account controls are left alone. launchd's enabled state of the
// label stays as it is: disabling it would make the next install fail, and
// whatever an administrator set since install holds until the next install.
// Errors: "needs administrator rights"; refusal on a system without launchd.
Error uninstall();

// The user id that `text` names: a decimal integer in the signed 64-bit range
// with an optional sign and leading zeros, greater than 0, that fits a uid_t
// and is not the all-ones value chown reads as "leave unchanged".
std::optional<uid_t> parseUserId(const std::string& text);

// The value of the last "--user" that has one among argv[2..argc-1]; a value
// is itself scanned as an argument. Empty when there is none.
std::string userTextFromArguments(int argc, const char* const* argv);

// The command entries: "installed" or "uninstalled" on standard output and
// status 0, or "install: <error>" or "uninstall: <error>" on standard error
// and status 1.
int installCommand(int argc, const char* const* argv);
int uninstallCommand();

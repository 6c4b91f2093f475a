#include "src/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "adapters/process.hpp"
#include "src/executable_path.hpp"
#include "src/files.hpp"
#include "src/launchd_service.hpp"
#include "src/service_paths.hpp"
#include "src/service_texts.hpp"

namespace {

const char* const needsAdministrator = "needs administrator rights";
const char* const badUser = "--user must be the numeric uid of the app's user";
const char* const noLaunchd = "this system has no launchd: /bin/launchctl not found";

// install and uninstall serve launchd alone. Without it they stop before
// their first change, so a system that has none is never strewn with its paths.
Error checkLaunchd() {
  if (access(launchctlPath, X_OK) != 0) return Error(noLaunchd);
  return Error();
}

int report(const char* command, const char* done, const Error& err) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", command, err.text().c_str());
    return 1;
  }
  std::printf("%s\n", done);
  return 0;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

Error writeToken(uid_t user) {
  std::array<unsigned char, 32> secret;
  if (Error err = randomBytes(secret.data(), secret.size())) return err;
  Result<Replacement> token = Replacement::create(tokenPath, 0600);
  if (!token.ok()) return token.error();
  if (Error err = token->write(tokenText(secret))) return err;
  if (Error err = token->changeOwner(user, 0)) return err;
  return token->commit();
}

// A rewritten property list keeps the mode of the one it replaces (the umask
// still takes group and other write away, which launchd would refuse).
mode_t propertyListMode() {
  struct stat st;
  if (lstat(plistPath, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return 0644;
}

Error writePropertyList() {
  Result<Replacement> list = Replacement::create(plistPath, propertyListMode());
  if (!list.ok()) return list.error();
  if (Error err = list->write(propertyListText())) return err;
  (void)list->changeOwner(0, 0);  // ignored: a file root creates is root's already
  return list->commit();
}

// newsyslog's rules for the log: root's and readable by all, as the system's
// own beside them are.
Error writeLogRotation() {
  if (Error err = makeRootFolders(folderOf(logRotationPath), 0755)) return err;
  Result<Replacement> rules = Replacement::create(logRotationPath, 0644);
  if (!rules.ok()) return rules.error();
  if (Error err = rules->write(logRotationText())) return err;
  if (Error err = rules->changeOwner(0, 0)) return err;
  return rules->commit();
}

// Refuses, before anything changes, folders that another account could use to
// redirect what root writes into them.
Error checkInstallFolders() {
  for (const std::string& folder :
       {folderOf(helperPath), std::string(supportDir), folderOf(plistPath), folderOf(logRotationPath)})
    if (Error err = checkRootFolders(folder)) return err;
  return Error();
}

// Removes the file at `path` unless another account controls a folder on the
// way to it; unlink never follows a link in the last component.
void removeKnownFile(const std::string& path) {
  if (!checkRootFolders(folderOf(path))) unlink(path.c_str());
}

}  // namespace

Error copyRunningProgram(int programFd, const std::string& programName, const std::string& destination,
                         const std::optional<MachOIdentity>& running) {
  Result<Replacement> copy = copyFile(programFd, programName, destination, 0755);
  if (!copy.ok()) return copy.error();
  if (running) {
    if (Error err = checkHoldsImage(copy->path(), programName, *running)) {
      unlink(copy->path().c_str());
      return err;
    }
  }
  return copy->commit();
}

std::optional<uid_t> parseUserId(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;  // from_chars takes a "-" but no "+"
  int64_t value = 0;
  auto [stop, err] = std::from_chars(begin, end, value);
  if (err != std::errc() || stop != end) return std::nullopt;
  // The all-ones uid_t is chown's "leave unchanged"; it names no user.
  if (value <= 0 || uint64_t(value) >= std::numeric_limits<uid_t>::max()) return std::nullopt;
  return uid_t(value);
}

std::string userTextFromArguments(int argc, const char* const* argv) {
  std::string user;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--user") user = argv[i + 1];
  }
  return user;
}

Error install(const std::string& userText) {
  // sudo may keep the caller's stricter umask, which would leave the app
  // unable to reach its token; every mode comes out as requested.
  umask(022);
  if (geteuid() != 0) return Error(needsAdministrator);
  std::optional<uid_t> user = parseUserId(userText);
  if (!user) return Error(badUser);
  if (Error err = checkLaunchd()) return err;
  // Opened before anything can stop or replace it: whoever can write the
  // folder it was started from could put another program at its path.
  Result<int> program = openRunningProgram();
  if (!program.ok()) return program.error();
  ClosedOnExit programHeld(*program);
  Result<std::string> programPath = executablePath();
  const std::string programName = programPath.ok() ? *programPath : "the running program";
  if (Error err = checkInstallFolders()) return err;

  bootOut();
  if (Error err = makeRootFolders(folderOf(helperPath), 0755)) return err;
  if (Error err = copyRunningProgram(programHeld.fd(), programName, helperPath, runningImageIdentity())) return err;
  // Fails when the copy carries no quarantine attribute, as most do.
  (void)runQuietly(xattrPath, {"-d", "com.apple.quarantine", helperPath});
  if (Error err = makeRootFolders(supportDir, 0755)) return err;
  // A support folder left by an earlier install under a stricter umask would
  // keep the app from its token.
  if (Error err = setFolderMode(supportDir, 0755)) return err;
  if (Error err = writeToken(*user)) return err;
  if (Error err = writePropertyList()) return err;
  if (Error err = writeLogRotation()) return err;
  return bootstrap();
}

Error uninstall() {
  if (geteuid() != 0) return Error(needsAdministrator);
  if (Error err = checkLaunchd()) return err;
  bootOut();
  const std::string suffix = replacementSuffix;
  for (const std::string path : {plistPath, helperPath, tokenPath, logRotationPath}) {
    removeKnownFile(path);
    removeKnownFile(path + suffix);
  }
  // Only when empty, and only root's own folder.
  if (!checkRootFolders(supportDir)) rmdir(supportDir);
  return Error();
}

int installCommand(int argc, const char* const* argv) {
  return report("install", "installed", install(userTextFromArguments(argc, argv)));
}

int uninstallCommand() { return report("uninstall", "uninstalled", uninstall()); }

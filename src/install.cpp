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
#include "src/staged_files.hpp"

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

Result<Replacement> stageToken(uid_t user) {
  std::array<unsigned char, 32> secret;
  if (Error err = randomBytes(secret.data(), secret.size())) return err;
  Result<Replacement> token = Replacement::create(tokenPath, 0600);
  if (!token.ok()) return token.error();
  if (Error err = token->write(tokenText(secret))) return err;
  if (Error err = token->changeOwner(user, 0)) return err;
  return token;
}

// A rewritten property list keeps the mode of the one it replaces (the umask
// still takes group and other write away, which launchd would refuse).
mode_t propertyListMode() {
  struct stat st;
  if (lstat(plistPath, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return 0644;
}

Result<Replacement> stagePropertyList() {
  Result<Replacement> list = Replacement::create(plistPath, propertyListMode());
  if (!list.ok()) return list.error();
  if (Error err = list->write(propertyListText())) return err;
  (void)list->changeOwner(0, 0);  // ignored: a file root creates is root's already
  return list;
}

// newsyslog's rules for the log: root's and readable by all, as the system's
// own beside them are.
Result<Replacement> stageLogRotation() {
  if (Error err = makeRootFolders(folderOf(logRotationPath), 0755)) return err;
  Result<Replacement> rules = Replacement::create(logRotationPath, 0644);
  if (!rules.ok()) return rules.error();
  if (Error err = rules->write(logRotationText())) return err;
  if (Error err = rules->changeOwner(0, 0)) return err;
  return rules;
}

// Every new file beside its final path, complete, in the order they go into
// place: the program (checked to be the running image), the token, the
// property list and the log's rotation rules. Nothing under a final name
// changes, and the running service is not touched.
Result<StagedFiles> stageFiles(int programFd, const std::string& programName, uid_t user) {
  if (Error err = makeRootFolders(folderOf(helperPath), 0755)) return err;
  Result<Replacement> program = copyRunningProgram(programFd, programName, helperPath, runningImageIdentity());
  if (!program.ok()) return program.error();
  if (Error err = makeRootFolders(supportDir, 0755)) return err;
  // A support folder left by an earlier install under a stricter umask would
  // keep the app from its token.
  if (Error err = setFolderMode(supportDir, 0755)) return err;
  Result<Replacement> token = stageToken(user);
  if (!token.ok()) return token.error();
  Result<Replacement> list = stagePropertyList();
  if (!list.ok()) return list.error();
  Result<Replacement> rules = stageLogRotation();
  if (!rules.ok()) return rules.error();
  StagedFiles staged;
  for (Replacement* file : {&*program, &*token, &*list, &*rules})
    if (Error err = staged.add(std::move(*file))) return err;
  return staged;
}

// `err` with `line` on a line of its own after its text.
Error withLine(const Error& err, const std::string& line) {
  std::string text = err.text();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return Error(text + line);
}

// After `failure` past the bootout: the files it replaced back in place and
// the service they make started again, as launchd would at the next system
// start anyway, so the app keeps a helper whose token it holds. A first
// install has nothing to go back to; its files stay.
Error rollBack(StagedFiles& staged, bool wasInstalled, const Error& failure) {
  if (!wasInstalled) {
    staged.keep();
    return failure;
  }
  if (Error undone = staged.undo())
    return withLine(failure, "the previous files could not all be put back (" + undone.text() +
                                 "), so no helper is running");
  if (Error restarted = bootstrap())
    return withLine(failure, "the previous helper could not be started again either, so no helper is running: " +
                                 restarted.text());
  return withLine(failure, "the previous helper is running again");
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

Result<Replacement> copyRunningProgram(int programFd, const std::string& programName,
                                       const std::string& destination,
                                       const std::optional<MachOIdentity>& running) {
  Result<Replacement> copy = copyFile(programFd, programName, destination, 0755);
  if (!copy.ok()) return copy.error();
  if (running) {
    if (Error err = checkHoldsImage(copy->path(), programName, *running)) return err;
  }
  return copy;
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

  Result<StagedFiles> staged = stageFiles(programHeld.fd(), programName, *user);
  if (!staged.ok()) return staged.error();
  // launchd loads the property list at every system start: where one stands,
  // its service is what runs should this install fail.
  struct stat st;
  const bool wasInstalled = lstat(plistPath, &st) == 0;

  bootOut();
  Error failure = staged->putInPlace();
  if (!failure) {
    // Fails when the copy carries no quarantine attribute, as most do.
    (void)runQuietly(xattrPath, {"-d", "com.apple.quarantine", helperPath});
    failure = bootstrap();
  }
  if (failure) return rollBack(*staged, wasInstalled, failure);
  staged->keep();
  return Error();
}

Error uninstall() {
  if (geteuid() != 0) return Error(needsAdministrator);
  if (Error err = checkLaunchd()) return err;
  bootOut();
  for (const std::string path : {plistPath, helperPath, tokenPath, logRotationPath}) {
    removeKnownFile(path);
    removeKnownFile(path + replacementSuffix);
    removeKnownFile(path + previousSuffix);
  }
  // Only when empty, and only root's own folder.
  if (!checkRootFolders(supportDir)) rmdir(supportDir);
  return Error();
}

int installCommand(int argc, const char* const* argv) {
  return report("install", "installed", install(userTextFromArguments(argc, argv)));
}

int uninstallCommand() { return report("uninstall", "uninstalled", uninstall()); }

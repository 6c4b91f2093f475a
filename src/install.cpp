#include "src/install.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "adapters/process.hpp"
#include "src/executable_path.hpp"
#include "src/files.hpp"
#include "src/platform.hpp"
#include "src/service_paths.hpp"
#include "src/service_texts.hpp"

namespace {

const char* const needsAdministrator = "needs administrator rights";
const char* const badUser = "--user must be the numeric uid of the app's user";
const char* const noLaunchd = "this system has no launchd: /bin/launchctl not found";

// Stops the loaded service, if any. Nothing loaded is no failure.
void bootOut() { runQuietly(launchctlPath, {"bootout", serviceTarget}); }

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
  std::string replacement = std::string(tokenPath) + replacementSuffix;
  if (Error err = writeReplacement(replacement, tokenText(secret), 0600)) return err;
  if (Error err = changeOwner(replacement, user, 0)) return err;
  return renameOver(replacement, tokenPath);
}

}  // namespace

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
  if (geteuid() != 0) return Error(needsAdministrator);
  std::optional<uid_t> user = parseUserId(userText);
  if (!user) return Error(badUser);
  if (Error err = checkLaunchd()) return err;
  Result<std::string> executable = executablePath();
  if (!executable.ok()) return executable.error();

  bootOut();
  if (Error err = makeDirectories(folderOf(helperPath), 0755)) return err;
  if (Error err = copyFile(*executable, helperPath, 0755)) return err;
  runQuietly(xattrPath, {"-d", "com.apple.quarantine", helperPath});
  if (Error err = makeDirectories(supportDir, 0755)) return err;
  if (Error err = writeToken(*user)) return err;
  if (Error err = writeFile(plistPath, propertyListText(), 0644)) return err;
  changeOwner(plistPath, 0, 0);
  return sh(launchctlPath, {"bootstrap", "system", plistPath});
}

Error uninstall() {
  if (geteuid() != 0) return Error(needsAdministrator);
  if (Error err = checkLaunchd()) return err;
  bootOut();
  unlink(plistPath);
  unlink(helperPath);
  std::error_code ignored;
  std::filesystem::remove_all(supportDir, ignored);
  return Error();
}

int installCommand(int argc, const char* const* argv) {
  return report("install", "installed", install(userTextFromArguments(argc, argv)));
}

int uninstallCommand() { return report("uninstall", "uninstalled", uninstall()); }

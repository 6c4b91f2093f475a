#include <cstdio>
#include <cstring>

#include "src/install.hpp"
#include "src/version.hpp"

static const char* const usage =
    "usage: velmo-network-helper run | install --user <user> | uninstall | version";

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", helperVersion);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "install") == 0) return installCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "uninstall") == 0) return uninstallCommand();
  std::fprintf(stderr, "%s\n", usage);
  return 2;
}

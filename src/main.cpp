#include <cstdio>
#include <cstring>

#include "src/version.hpp"

static const char* const usage =
    "usage: velmo-network-helper run | install --user <user> | uninstall | version";

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", helperVersion);
    return 0;
  }
  std::fprintf(stderr, "%s\n", usage);
  return 2;
}

// scutil stand-in: "--get ComputerName" prints the machine's name.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "tool_log.h"

int main(int argc, char** argv) {
  log_invocation("scutil", argc, argv);
  if (argc != 3 || std::string(argv[1]) != "--get" || std::string(argv[2]) != "ComputerName") {
    std::fprintf(stderr, "usage: scutil --get ComputerName\n");
    return 1;
  }
  char name[HOST_NAME_MAX + 1] = {0};
  // The buffer is one byte larger than the longest host name and zeroed, and one byte less is
  // passed, so the name stays terminated even when it is cut short.
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) {
    std::fprintf(stderr, "ComputerName: not set\n");
    return 1;
  }
  std::printf("%s\n", name);
  return 0;
}

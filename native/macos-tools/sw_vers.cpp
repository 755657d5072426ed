// sw_vers stand-in: "-productVersion" prints the system's version.
#include <cstdio>
#include <fstream>
#include <string>

#include "tool_log.h"

int main(int argc, char** argv) {
  log_invocation("sw_vers", argc, argv);
  if (argc != 2 || std::string(argv[1]) != "-productVersion") {
    std::fprintf(stderr, "usage: sw_vers -productVersion\n");
    return 1;
  }
  std::ifstream in("/etc/os-release");
  std::string line, version;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    version = line.substr(11);
    if (version.size() >= 2 && version.front() == '"' && version.back() == '"')
      version = version.substr(1, version.size() - 2);
    break;
  }
  // Printed, not assigned: GCC 12 warns falsely (-Wrestrict) on assigning a
  // literal to the string here.
  std::printf("%s\n", version.empty() ? "0" : version.c_str());
  return 0;
}

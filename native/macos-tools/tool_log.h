#pragma once
// Shared by the stand-ins: when VANTREL_HUB_TOOL_LOG names a file, every
// invocation appends one line: the tool's name and its arguments, separated
// by tabs. Tests use it to check the exact command lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline void log_invocation(const char* tool, int argc, char** argv) {
  const char* file = std::getenv("VANTREL_HUB_TOOL_LOG");
  if (!file || !*file) return;
  std::string line = tool;
  for (int i = 1; i < argc; ++i) {
    line += '\t';
    line += argv[i];
  }
  line += '\n';
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

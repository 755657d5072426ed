// Stand-in for the macOS "open" command on Linux.
//   open [--] URL          an http(s) link, handed to xdg-open
//   open [--] NAME.app     launches the bundle's executable, detached
//   open -R PATH           shows PATH in its folder without opening it
// Anything else is refused with exit status 1. Every program is run
// without a shell, each target passed as one argument.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/plist_util.h"
#include "base/text.h"
#include "tool_child.h"

namespace fs = std::filesystem;

namespace {

// Tests set VANTREL_HUB_OPEN_LOG to see the exact command line.
void log_argv(int argc, char** argv) {
  // Without the variable, or with it empty, nothing is logged and the tool behaves the same.
  const char* path = std::getenv("VANTREL_HUB_OPEN_LOG");
  if (!path || !*path) return;
  std::string line;
  line = "open";
  for (int i = 1; i < argc; ++i) {
    line.push_back('\t');
    // Backslash, tab and line feed are escaped so that each call stays on one line and tabs only
    // ever separate arguments; an argument holding a tab is logged as backslash then t.
    for (const char* p = argv[i]; *p; ++p) {
      if (*p == '\\') line += "\\\\";
      else if (*p == '\t') line += "\\t";
      else if (*p == '\n') line += "\\n";
      else line.push_back(*p);
    }
  }
  line.push_back('\n');
  // The file is opened for each call in append mode, created with owner-only permissions and
  // close-on-exec so that children never inherit it; any failure is ignored.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

bool is_web_link(const std::string& s) {
  // Only http and https schemes pass, by an ASCII case-insensitive prefix test.
  if (!hub::ascii_istarts_with(s, "http://") && !hub::ascii_istarts_with(s, "https://")) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Runs a program found on PATH and waits; true on exit status 0.
bool run(const std::vector<std::string>& args, bool quiet) {
  // The pid is taken before fork so that the child can tell whether this process is still its
  // parent.
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    die_with_parent(self);
    if (quiet) {
      // Only standard output and error are silenced; standard input stays inherited.
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // execvp returns only on failure; 127 makes the parent report false.
    _exit(127);
  }
  int status = 0;
  // Waiting is retried when a signal interrupts it; any other wait error counts as failure.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  // A child killed by a signal, or one exiting with a non-zero status, gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  size_t start = 0;
  // The <= bound also visits the segment after a trailing colon; empty segments are skipped rather
  // than taken as the current directory, so "/usr/bin::/bin" checks only /usr/bin and /bin.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int reveal(const std::string& arg) {
  std::error_code ec;
  // symlink_status counts a dangling symlink as existing and does not follow it.
  fs::path p = fs::absolute(arg, ec);
  if (ec || !fs::exists(fs::symlink_status(p, ec))) {
    std::fprintf(stderr, "The file %s does not exist.\n", arg.c_str());
    return 1;
  }
  // Removes "." and ".." parts textually, without touching the filesystem.
  p = p.lexically_normal();
  // The URI is percent-encoded, so it holds no quote or comma that the
  // D-Bus tools' argument syntax could misread.
  std::string uri = file_uri(p);
  // gdbus is tried first, with the URI inside an array literal and an empty string as the second
  // argument; a missing tool, a refusal or a timeout moves on to dbus-send.
  if (on_path("gdbus") && run({"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                               "--object-path", "/org/freedesktop/FileManager1", "--method",
                               "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
                              true))
    return 0;
  if (on_path("dbus-send") &&
      run({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000", "--dest=org.freedesktop.FileManager1",
           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"},
          true))
    return 0;
  // As a last resort the containing folder is opened with output shown; the item itself is not
  // selected.
  fs::path folder = p.has_parent_path() ? p.parent_path() : p;
  return run({"xdg-open", folder.string()}, false) ? 0 : 1;
}

bool plain_name(const std::string& s) {
  // This keeps the name from the bundle's Info.plist inside Contents/MacOS: "../x" and "a/b" are
  // refused.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

std::optional<std::string> bundle_executable_name(const fs::path& bundle) {
  auto name = hub::bundle_info_string(bundle, "CFBundleExecutable");
  // An empty name is treated as absent, so the directory scan below decides.
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<fs::path> bundle_executable(const fs::path& bundle) {
  fs::path macos = bundle / "Contents" / "MacOS";
  std::error_code ec;
  if (auto name = bundle_executable_name(bundle); name && plain_name(*name)) {
    fs::path exe = macos / *name;
    if (fs::is_regular_file(exe, ec)) return exe;
  }
  std::optional<fs::path> only;
  // Without a usable name, the bundle's executable must be the sole regular file in
  // Contents/MacOS; none, two or more, or a missing folder all give nullopt.
  for (const auto& entry : fs::directory_iterator(macos, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (only) return std::nullopt;  // more than one: no way to choose
    only = entry.path();
  }
  return only;
}

// Starts the executable in its own session, not as our child, and reports
// whether exec succeeded (through a close-on-exec pipe).
int launch_detached(const fs::path& exe) {
  int pipe_fds[2];
  // A successful exec closes the write end, so the parent reads end-of-file; a failed exec writes
  // errno there instead.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(pipe_fds[0]);
    setsid();
    // After setsid the first child exits at once, leaving the grandchild reparented rather than a
    // child of this process.
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(argv[0], argv);
    int err = errno;
    ssize_t n = write(pipe_fds[1], &err, sizeof err);
    (void)n;
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or the read below would never see
  // end-of-file.
  close(pipe_fds[1]);
  int status = 0;
  // This reaps only the first child, which exits right after its fork.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  int err = 0;
  ssize_t n;
  // The read blocks until the grandchild either execs (zero bytes) or reports its errno.
  while ((n = read(pipe_fds[0], &err, sizeof err)) < 0 && errno == EINTR) {}
  close(pipe_fds[0]);
  if (n > 0) {
    std::fprintf(stderr, "open: cannot start %s: %s\n", exe.c_str(), std::strerror(err));
    return 1;
  }
  return 0;
}

int open_target(const std::string& target) {
  if (is_web_link(target)) return run({"xdg-open", target}, false) ? 0 : 1;
  std::string trimmed = target;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::error_code ec;
  fs::path bundle(trimmed);
  // The comparison is case-sensitive: "Foo.APP" is refused.
  if (bundle.extension() == ".app") {
    if (!fs::is_directory(bundle, ec)) {
      std::fprintf(stderr, "The file %s does not exist.\n", target.c_str());
      return 1;
    }
    auto exe = bundle_executable(bundle);
    if (!exe) {
      std::fprintf(stderr, "open: %s has no executable\n", target.c_str());
      return 1;
    }
    return launch_detached(*exe);
  }
  std::fprintf(stderr, "open: refusing to open %s\n", target.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  log_argv(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The argument counts are exact: "-R" needs exactly one path, "--" lets a target start with "-",
  // and a single argument starting with "-" gets the usage message.
  if (args.size() == 2 && args[0] == "-R") return reveal(args[1]);
  if (args.size() == 2 && args[0] == "--") return open_target(args[1]);
  if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') return open_target(args[0]);
  std::fprintf(stderr, "usage: open [--] URL|NAME.app | open -R PATH\n");
  return 1;
}

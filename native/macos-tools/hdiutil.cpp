// hdiutil stand-in. Two forms, everything else is refused:
//   hdiutil attach -nobrowse -noverify -plist -mountpoint FOLDER IMAGE
//       makes the image's contents appear in FOLDER (the image is unpacked
//       there with 7zz, and refused when one of its links leads out of
//       FOLDER) and prints the device entries as a property list;
//   hdiutil detach TARGET [-force]
//       undoes an attach, TARGET being its device or its mount folder.
// Attached images are remembered in a per-user folder, so detach only ever
// empties a folder that attach filled.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "tool_log.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "hdiutil: %s\n", message.c_str());
  return 1;
}

// The registry of attached images: one file "diskN" per image holding the
// mount folder's path.
fs::path registry() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? tmp : "/tmp";
  fs::path dir = base / ("vantrel-hub-hdiutil-" + std::to_string(getuid()));
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) return {};
  return dir;
}

int run_7zz(const std::string& image, const std::string& folder, std::string& err) {
  // Output is captured so that our standard output holds only the plist.
  std::string log = folder + "/../." + fs::path(folder).filename().string() + ".7zz-log";
  // -snld20 keeps links that resolve through another link (every
  // framework's "X -> Versions/Current/X"), which 7zz would otherwise replace
  // with empty files. It also lets through links that lead anywhere, so
  // attach checks every link once 7zz is done.
  std::vector<std::string> args{"7zz", "x", "-y", "-bd", "-snld20", "-o" + folder, "--", image};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "7zz", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    err = std::string("cannot run 7zz: ") + std::strerror(rc);
    ::unlink(log.c_str());
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(log.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  err = all.empty() ? "7zz failed" : all;
  return 1;
}

// ISO 9660 ("CD001" in the first volume descriptor) or UDIF (the "koly"
// trailer in the last 512 bytes). Anything else is no disk image, even when
// the unpacker could open it.
bool is_disk_image(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return false;
  char magic[5] = {0};
  in.seekg(0x8001);
  if (in.read(magic, 5) && std::string(magic, 5) == "CD001") return true;
  in.clear();
  in.seekg(0, std::ios::end);
  auto size = static_cast<long long>(in.tellg());
  if (size < 512) return false;
  in.seekg(size - 512);
  char trailer[4] = {0};
  return in.read(trailer, 4) && std::string(trailer, 4) == "koly";
}

// Resolves `target`, a link's text, from the folder `at` (components below
// the mount folder `root`) as the system would, following the links it
// passes; false as soon as a step leaves `root`. A name that does not exist
// is taken as written, and an absolute target is refused outright: 7zz
// rewrites those to point into the folder, which no copy of the bundle keeps.
bool resolve_inside(const fs::path& root, std::vector<std::string>& at, const std::string& target, int& hops) {
  if (target.empty() || target[0] == '/' || ++hops > 40) return false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& p : at) here /= p;
    here /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(here, ec))) {
      std::string next = fs::read_symlink(here, ec).string();
      if (ec || !resolve_inside(root, at, next, hops)) return false;
    } else {
      at.push_back(part);
    }
  }
  return true;
}

// The first link below `root` whose target lies outside it, relative to
// `root`; empty when every link stays inside.
std::string link_leading_out(const fs::path& root) {
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(root, walk); !walk && it != fs::recursive_directory_iterator();
       it.increment(walk)) {
    std::error_code ec;
    fs::path relative = it->path().lexically_relative(root);
    if (!it->is_symlink(ec) && !ec) continue;
    std::vector<std::string> at;
    for (const auto& p : relative.parent_path()) at.push_back(p.string());
    int hops = 0;
    std::string target = fs::read_symlink(it->path(), ec).string();
    if (ec || !resolve_inside(root, at, target, hops)) return relative.string();
  }
  return walk ? "." : "";  // a tree that cannot be read whole is not trusted
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove_all(it->path(), ec);
}

int attach(const std::string& folder_arg, const std::string& image) {
  std::error_code ec;
  fs::path folder = fs::absolute(folder_arg, ec);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("attach failed - mount point is not a folder");
  if (fs::directory_iterator(folder, ec) != fs::directory_iterator())
    return fail("attach failed - mount point is not empty");
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("attach failed - No such file or directory");
  if (!is_disk_image(image)) return fail("attach failed - image not recognized");
  fs::path reg = registry();
  if (reg.empty()) return fail("attach failed - no private state folder");
  int n = 1;
  std::string device_file;
  for (;; ++n) {
    device_file = (reg / ("disk" + std::to_string(n))).string();
    int fd = ::open(device_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string text = folder.string() + "\n";
      ssize_t w = ::write(fd, text.data(), text.size());
      (void)w;
      ::close(fd);
      break;
    }
    if (errno != EEXIST || n > 100000) return fail(std::string("attach failed - ") + std::strerror(errno));
  }
  std::string err;
  if (run_7zz(image, folder.string(), err) != 0) {
    empty_folder(folder);
    ::unlink(device_file.c_str());
    return fail("attach failed - image not recognized\n" + err);
  }
  if (std::string link = link_leading_out(folder); !link.empty()) {
    empty_folder(folder);
    ::unlink(device_file.c_str());
    return fail("attach failed - link leads outside the image: " + link);
  }
  std::string dev = "/dev/disk" + std::to_string(n);
  std::printf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>system-entities</key>\n\t<array>\n"
      "\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>GUID_partition_scheme</string>\n"
      "\t\t\t<key>dev-entry</key>\n\t\t\t<string>%s</string>\n\t\t</dict>\n"
      "\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>Apple_HFS</string>\n"
      "\t\t\t<key>dev-entry</key>\n\t\t\t<string>%ss1</string>\n"
      "\t\t\t<key>mount-point</key>\n\t\t\t<string>%s</string>\n\t\t</dict>\n"
      "\t</array>\n</dict>\n</plist>\n",
      dev.c_str(), dev.c_str(), hub::escape_markup(folder.string()).c_str());
  return 0;
}

int detach(const std::string& target) {
  fs::path reg = registry();
  if (reg.empty()) return fail("no private state folder");
  std::error_code ec;
  std::string wanted;
  if (target.rfind("/dev/disk", 0) == 0) {
    std::string name = target.substr(5);
    auto s = name.find('s', 4);
    if (s != std::string::npos) name = name.substr(0, s);
    if (name.size() <= 4 || name.find_first_not_of("0123456789", 4) != std::string::npos)
      return fail("couldn't unmount \"" + target + "\" - no such device");
    wanted = name;
  }
  fs::path folder_abs = wanted.empty() ? fs::weakly_canonical(fs::absolute(target, ec), ec) : fs::path();
  for (auto it = fs::directory_iterator(reg, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::ifstream in(it->path());
    std::string mount;
    std::getline(in, mount);
    bool match = wanted.empty() ? fs::weakly_canonical(mount, ec) == folder_abs : name == wanted;
    if (!match) continue;
    empty_folder(mount);
    fs::remove(it->path(), ec);
    std::printf("\"%s\" ejected.\n", target.c_str());
    return 0;
  }
  return fail("couldn't unmount \"" + target + "\" - no such device or mount point");
}

}  // namespace

int main(int argc, char** argv) {
  log_invocation("hdiutil", argc, argv);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "attach" && a[1] == "-nobrowse" && a[2] == "-noverify" && a[3] == "-plist" &&
      a[4] == "-mountpoint")
    return attach(a[5], a[6]);
  if ((a.size() == 2 || (a.size() == 3 && a[2] == "-force")) && a[0] == "detach") return detach(a[1]);
  return fail(
      "unsupported arguments (supported: attach -nobrowse -noverify -plist -mountpoint FOLDER IMAGE | "
      "detach TARGET [-force])");
}

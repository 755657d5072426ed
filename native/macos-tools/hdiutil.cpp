// hdiutil stand-in. Two forms, everything else is refused:
//   hdiutil attach -nobrowse -noverify -plist -mountpoint FOLDER IMAGE
//       makes the volume of IMAGE (ISO 9660, or UDIF holding HFS+ or ISO
//       9660) appear in FOLDER and prints the device entries as a property
//       list. 7zz unpacks the volume there: its root is FOLDER's root, and its
//       links are made afterwards exactly as stored (absolute or relative),
//       so that none is followed or written through while unpacking and
//       nothing is written outside FOLDER. Names are as macOS shows them:
//       an HFS+ name holding ":" (which 7zz shows as "_") is taken from the
//       volume's catalog;
//   hdiutil detach TARGET [-force]
//       undoes an attach, TARGET being its device or its mount folder.
// Attached images are remembered in a per-user folder, so detach only ever
// empties a folder that attach filled.
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/plist_util.h"
#include "base/text.h"
#include "tool_child.h"
#include "tool_log.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "hdiutil: %s\n", message.c_str());
  return 1;
}

// The registry of attached images: one file "diskN" per image holding the
// mount folder's identity (device and inode) on its first line and its path,
// whole, after it. The folder goes again once no image is attached.
fs::path registry_path() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? tmp : "/tmp";
  return base / ("vantrel-hub-hdiutil-" + std::to_string(getuid()));
}

fs::path registry() {
  fs::path dir = registry_path();
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) return {};
  return dir;
}

void drop_registry_if_empty() { ::rmdir(registry_path().c_str()); }

struct Record {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string mount;
};

std::optional<Record> read_record(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto line = text.find('\n');
  if (n < 0 || line == std::string::npos) return std::nullopt;
  Record r;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(text.substr(0, line).c_str(), "%llu %llu", &dev, &ino) != 2) return std::nullopt;
  r.dev = static_cast<dev_t>(dev);
  r.ino = static_cast<ino_t>(ino);
  r.mount = text.substr(line + 1);
  return r;
}

struct Run {
  bool started = false;
  int status = -1;
  std::string out, err;
};

// A write-confinement for 7zz where the kernel offers one (Landlock): the
// process may make, change and remove files below one folder only.
// Reading stays open everywhere.
class Confinement {
 public:
  explicit Confinement(const fs::path& folder) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return;
    uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= 1ULL << 14;  // truncating
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = rights;
    int rules = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (rules < 0) return;
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (beneath.parent_fd < 0 ||
        ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
      ::close(rules);
    } else {
      rules_ = rules;
    }
    if (beneath.parent_fd >= 0) ::close(beneath.parent_fd);
  }
  ~Confinement() {
    if (rules_ >= 0) ::close(rules_);
  }
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
  bool available() const { return rules_ >= 0; }
  // In the child, before exec.
  bool apply() const {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, rules_, 0) == 0;
  }

 private:
  int rules_ = -1;
};

// A running 7zz with both outputs captured through pipes: nothing of it is
// written to disk, where a full folder would swallow its reason.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  Run run;
};

// Starts 7zz in the folder `cwd`. Every path it is given is relative to
// `cwd` and named by us, as 7zz reads wildcards into archive names and "*"
// in -o as the archive's name. It ends with the stand-in, and writes only
// where `confinement` lets it when one is given.
void start_7zz(Child& child, const std::vector<std::string>& args, const std::string& cwd,
               const Confinement* confinement = nullptr) {
  Run& run = child.run;
  std::vector<std::string> full{"7zz"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  // PWD as the folder it runs in, should 7zz take its working folder from there.
  std::vector<std::string> env_text{"PWD=" + cwd};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PWD=", 4) != 0) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return;
  }
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    die_with_parent(self);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int e = 0;
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0 ||
        ::chdir(cwd.c_str()) != 0 || (confinement && !confinement->apply())) {
      e = errno ? errno : EPERM;
    } else {
      ::execvpe("7zz", argv.data(), envp.data());
      e = errno;
    }
    ssize_t ignored = ::write(exec_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  int fork_error = errno;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    run.err = std::string("cannot run 7zz: ") + std::strerror(fork_error);
    for (int fd : {out_pipe[0], err_pipe[0], exec_pipe[0]}) ::close(fd);
    return;
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    run.err = std::string("cannot run 7zz: ") + std::strerror(exec_error);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return;
  }
  run.started = true;
  child.pid = pid;
  child.out = out_pipe[0];
  child.err = err_pipe[0];
}

// Gathers the outputs of the started children until they end.
void finish_7zz(const std::vector<Child*>& children) {
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  for (Child* c : children) {
    if (!c->run.started) continue;
    fds.push_back({c->out, POLLIN, 0});
    sinks.push_back(&c->run.out);
    fds.push_back({c->err, POLLIN, 0});
    sinks.push_back(&c->run.err);
  }
  size_t open_fds = fds.size();
  char buf[1 << 16];
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  for (Child* c : children) {
    if (!c->run.started) continue;
    int status = 0;
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {}
    c->run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
}

Run run_7zz(const std::vector<std::string>& args, const std::string& cwd) {
  Child child;
  start_7zz(child, args, cwd);
  finish_7zz({&child});
  return child.run;
}

// 7zz's reason for a failure in one line: the kind of damage it met ("CRC
// Error", "Data Error", …), else the system's text of a failed call
// ("errno=28 : No space left on device"), else its first error line.
std::string failure_reason(const Run& run) {
  if (!run.started) return run.err;
  static const char* const damage[] = {
      "CRC Error",     "Data Error",         "Unexpected end of data",
      "Headers Error", "Unsupported Method", "There are some data after the end of the payload data"};
  std::string first_damage, first_error, first_call;
  for (const std::string* text : {&run.err, &run.out}) {
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("errno=", 0) == 0) {
        auto sep = line.find(" : ");
        if (sep != std::string::npos && first_call.empty()) first_call = line.substr(sep + 3);
      }
      for (const char* d : damage)
        if (first_damage.empty() && line.find(d) != std::string::npos) first_damage = d;
      if (first_error.empty() && line.rfind("ERROR: ", 0) == 0) first_error = line.substr(7);
    }
  }
  // Damage first: a damaged chunk makes 7zz fail calls too (such as
  // "Operation not permitted" where it may write nowhere else).
  if (!first_damage.empty()) return "damaged image (" + first_damage + ")";
  if (!first_call.empty()) return first_call;
  return first_error.empty() ? "7zz failed" : first_error;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
void put_be32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put_be64(unsigned char* p, uint64_t v) {
  put_be32(p, static_cast<uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<uint32_t>(v));
}

bool read_at(int fd, void* buf, size_t n, uint64_t offset) {
  return ::pread(fd, buf, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// ISO 9660 ("CD001" in the first volume descriptor) or UDIF (the "koly"
// trailer in the last 512 bytes). Anything else is no disk image, even when
// the unpacker could open it.
enum class ImageKind { none, iso, udif };
ImageKind image_kind(int fd) {
  unsigned char magic[5] = {0};
  if (read_at(fd, magic, 5, 0x8001) && std::memcmp(magic, "CD001", 5) == 0) return ImageKind::iso;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 512) return ImageKind::none;
  unsigned char trailer[4] = {0};
  if (read_at(fd, trailer, 4, st.st_size - 512) && std::memcmp(trailer, "koly", 4) == 0) return ImageKind::udif;
  return ImageKind::none;
}

// Copies the first `length` bytes of `from` to `to`, in the kernel where it can.
bool copy_prefix(int from, int to, uint64_t length) {
  off_t at = 0;
  while (static_cast<uint64_t>(at) < length) {
    ssize_t n = copy_file_range(from, &at, to, nullptr, length - at, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    std::vector<char> buf(1 << 20);
    while (static_cast<uint64_t>(at) < length) {
      ssize_t got = ::pread(from, buf.data(), std::min<uint64_t>(buf.size(), length - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = EIO;
        return false;
      }
      if (!hub::write_all(to, std::string_view(buf.data(), static_cast<size_t>(got)))) return false;
      at += got;
    }
  }
  return true;
}

constexpr uint32_t chunk_raw = 1, chunk_lzfse = 0x80000007;

// 7zz fails an LZFSE chunk that holds an uncompressed block ("bvx-", the
// 32-bit little-endian size, the bytes, "bvx$"), which encoders write for
// every chunk that does not compress. Such a chunk is its bytes as they
// stand, so its table entry is rewritten as a raw chunk over them. Every
// part of the image (data fork, resource fork, checksums) stays where the
// trailer says it is; only the property list and the trailer's offset and
// length of it change, in a copy at `copy`: the new list takes the old one's
// place when that ends the image, else it follows all the rest. False with
// `why` on a failure; `rewritten` says whether a copy was needed.
bool raw_for_stored_lzfse(int fd, const fs::path& copy, bool& rewritten, std::string& why) {
  rewritten = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  unsigned char koly[512];
  if (!read_at(fd, koly, sizeof koly, st.st_size - 512)) return true;  // 7zz judges the rest
  uint64_t fork_offset = be64(koly + 24), xml_offset = be64(koly + 216), xml_length = be64(koly + 224);
  if (xml_length == 0 || xml_length > (64u << 20) || xml_offset + xml_length > static_cast<uint64_t>(st.st_size))
    return true;
  std::string xml(xml_length, '\0');
  if (!read_at(fd, xml.data(), xml.size(), xml_offset)) return true;
  auto read = hub::read_plist(xml);
  if (!read && hub::plist_refusal(xml)) {
    why = "the image's property list is " + read.error();
    return false;
  }
  hub::PlistPtr root = read ? std::move(read.value()) : nullptr;
  plist_t fork = root ? plist_dict_get_item(root.get(), "resource-fork") : nullptr;
  plist_t tables = fork && plist_get_node_type(fork) == PLIST_DICT ? plist_dict_get_item(fork, "blkx") : nullptr;
  if (!tables || plist_get_node_type(tables) != PLIST_ARRAY) return true;
  bool changed = false;
  for (uint32_t t = 0; t < plist_array_get_size(tables); ++t) {
    plist_t table = plist_array_get_item(tables, t);
    plist_t data = table && plist_get_node_type(table) == PLIST_DICT ? plist_dict_get_item(table, "Data") : nullptr;
    if (!data || plist_get_node_type(data) != PLIST_DATA) continue;
    char* bytes = nullptr;
    uint64_t length = 0;
    plist_get_data_val(data, &bytes, &length);
    std::vector<unsigned char> mish(bytes, bytes + length);
    std::free(bytes);
    if (mish.size() < 204 || std::memcmp(mish.data(), "mish", 4) != 0) continue;
    uint32_t count = be32(mish.data() + 200);
    bool table_changed = false;
    for (uint64_t i = 0; i < count && 204 + 40 * (i + 1) <= mish.size(); ++i) {
      unsigned char* entry = mish.data() + 204 + 40 * i;
      uint64_t sectors = be64(entry + 16), offset = be64(entry + 24), stored = be64(entry + 32);
      if (be32(entry) != chunk_lzfse || stored < 12) continue;
      unsigned char head[8], tail[4];
      if (!read_at(fd, head, 8, fork_offset + offset) || std::memcmp(head, "bvx-", 4) != 0) continue;
      uint64_t size = uint64_t(head[4]) | uint64_t(head[5]) << 8 | uint64_t(head[6]) << 16 | uint64_t(head[7]) << 24;
      if (size + 12 != stored || size != sectors * 512) continue;
      if (!read_at(fd, tail, 4, fork_offset + offset + 8 + size) || std::memcmp(tail, "bvx$", 4) != 0) continue;
      put_be32(entry, chunk_raw);
      put_be64(entry + 24, offset + 8);
      put_be64(entry + 32, size);
      table_changed = true;
    }
    if (!table_changed) continue;
    plist_set_data_val(data, reinterpret_cast<const char*>(mish.data()), mish.size());
    changed = true;
  }
  if (!changed) return true;
  char* text = nullptr;
  uint32_t text_length = 0;
  plist_to_xml(root.get(), &text, &text_length);
  std::string new_xml(text ? text : "", text_length);
  std::free(text);
  // The trailer's offsets are relative to the image's start: nothing that
  // lies before the old list, or after it, moves.
  const uint64_t body = static_cast<uint64_t>(st.st_size) - 512;
  const uint64_t kept = xml_offset + xml_length == body ? xml_offset : body;
  put_be64(koly + 216, kept);
  put_be64(koly + 224, new_xml.size());

  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    why = std::strerror(errno);
    return false;
  }
  bool ok = copy_prefix(fd, out, kept);
  ok = ok && hub::write_all(out, new_xml) && hub::write_all(out, std::string_view(reinterpret_cast<char*>(koly), 512));
  if (!ok) why = std::strerror(errno ? errno : EIO);
  if (::close(out) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  rewritten = ok;
  return ok;
}

// One entry of 7zz's technical listing ("-slt").
struct Entry {
  std::string path;
  bool folder = false;
  bool link = false;
  bool stream = false;         // a named fork or attribute of another entry, not an entry of the tree
  std::optional<mode_t> mode;  // its permission bits as stored
  uint64_t size = 0;
  std::string link_text;  // what the listing says the link holds; empty when it keeps it as data
};

struct Listing {
  std::string type;    // the innermost format opened: "Iso", "HFS", …
  std::string volume;  // that format's path in the one around it ("4.hfs" in a UDIF image)
  std::vector<Entry> entries;
};

// The permission bits of a mode as 7zz lists it ("drwxrwxrwt"); set-id
// bits never survive an unpacking.
std::optional<mode_t> stored_mode(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  static const char letters[] = "rwxrwxrwx";
  mode_t mode = 0;
  for (int i = 0; i < 9; ++i) {
    const char c = text[1 + i];
    const bool special = (i == 8 && (c == 't' || c == 'T')) || ((i == 2 || i == 5) && (c == 's' || c == 'S'));
    if (c == letters[i] || (special && std::islower(static_cast<unsigned char>(c)))) mode |= 0400 >> i;
    else if (c != '-' && !special) return std::nullopt;
    if (i == 8 && (c == 't' || c == 'T')) mode |= S_ISVTX;
  }
  return mode;
}

Listing parse_listing(const std::string& text) {
  Listing listing;
  bool in_entries = false;
  Entry* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Lines end in a line feed alone: a carriage return is part of a name
    // ("Icon\r"), and 7zz shows a line feed in a name as "_".
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "----------") {
      in_entries = true;
      continue;
    }
    auto sep = line.find(" = ");
    std::string key = sep == std::string::npos ? line : line.substr(0, sep);
    std::string value = sep == std::string::npos ? "" : line.substr(sep + 3);
    if (!in_entries) {
      if (key == "Path") listing.volume = value;
      if (key == "Type") listing.type = value;
      continue;
    }
    if (key == "Path") {
      listing.entries.emplace_back();
      listing.entries.back().path = value;
      current = &listing.entries.back();
    } else if (!current) {
      continue;
    } else if (key == "Folder") {
      current->folder = value == "+";
    } else if (key == "Mode") {
      current->link = !value.empty() && value[0] == 'l';
      current->mode = stored_mode(value);
    } else if (key == "Size") {
      current->size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "Alternate Stream") {
      current->stream = value == "+";
    } else if (key == "Symbolic Link") {
      current->link_text = value;
    }
  }
  std::erase_if(listing.entries, [](const Entry& e) { return e.stream; });
  return listing;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool plain(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

// A name as 7zz's listing shows it: a line feed becomes "_".
std::string listed_form(std::string name) {
  std::replace(name.begin(), name.end(), '\n', '_');
  return name;
}

// Opens the folder `parts` (all but the last `skip_last` components) below
// `root`, following no link on the way.
int open_below(const fs::path& root, const std::vector<std::string>& parts, size_t skip_last) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + skip_last < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  return dir;
}

// Makes the link `parts` (below `root`) holding `target`, in place of what
// stands there when `replace`. Every folder on the way is opened without
// following links, so the link lands in `root`'s tree and nowhere else.
bool make_link(const fs::path& root, const std::vector<std::string>& parts, const std::string& target, bool replace,
               std::string& why) {
  int dir = open_below(root, parts, 1);
  bool ok = dir >= 0 && (!replace || ::unlinkat(dir, parts.back().c_str(), 0) == 0 || errno == ENOENT) &&
            ::symlinkat(target.c_str(), dir, parts.back().c_str()) == 0;
  if (!ok) why = std::strerror(errno);
  if (dir >= 0) ::close(dir);
  return ok;
}

// One entry of the unpacked tree, named byte for byte as 7zz wrote it.
struct Unpacked {
  std::string path;  // relative to the tree's root
  mode_t type = 0;
  std::string link_text;  // a link's text as 7zz made it
  bool taken = false;     // matched with an entry of the listing
};

// Every entry below `dir`, read without following any link.
bool walk_tree(int dir, const std::string& relative, std::vector<Unpacked>& out, std::string& why) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    why = std::strerror(errno);
    ::close(dir);
    return false;
  }
  bool ok = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = std::strerror(errno);
      ok = false;
      break;
    }
    Unpacked u;
    u.path = relative.empty() ? name : relative + "/" + name;
    u.type = st.st_mode & S_IFMT;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> text(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, text.data(), text.size());
      if (n < 0 || static_cast<size_t>(n) >= text.size()) {
        why = n < 0 ? std::strerror(errno) : "link changed while read";
        ok = false;
        break;
      }
      u.link_text.assign(text.data(), static_cast<size_t>(n));
    }
    std::string path = u.path;
    out.push_back(std::move(u));
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !walk_tree(sub, path, out, why)) {
        if (sub < 0) why = std::strerror(errno);
        ok = false;
        break;
      }
    }
    errno = 0;
  }
  if (ok && errno != 0) {
    why = std::strerror(errno);
    ok = false;
  }
  ::closedir(d);
  return ok;
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove_all(it->path(), ec);
}

// One folder or file of an HFS+ catalog, named as macOS shows it.
struct CatalogEntry {
  uint32_t parent = 0;
  std::string name;  // UTF-8, ":" where the volume stores "/"
  bool folder = false;
  bool compressed = false;  // its data lies in an attribute, so its fork says nothing of its size
  uint64_t size = 0;        // the data fork's length
};

// UTF-16 (big-endian) as UTF-8, with "/" and ":" swapped as macOS shows
// them; false for a half of a surrogate pair standing alone.
bool catalog_name(const unsigned char* p, size_t units, std::string& out) {
  out.clear();
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
      uint32_t low = uint32_t(p[2 * i + 2]) << 8 | p[2 * i + 3];
      if (low < 0xdc00 || low >= 0xe000) return false;
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      return false;
    }
    if (c == '/') c = ':';
    else if (c == ':') c = '/';
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return true;
}

// Reads a volume front to back: `read(offset, n, out)` is asked for ever
// later offsets only, so that it can come from a stream.
using ForwardReader = std::function<bool(uint64_t, size_t, unsigned char*)>;

// The folders and files of the HFS+ volume that `read` gives, by their
// catalog ids, in the catalog's order (by folder, then by name). The
// catalog must lie in the volume header's extents (it does unless it was
// grown in pieces beyond eight).
bool read_catalog(const ForwardReader& read, std::vector<std::pair<uint32_t, CatalogEntry>>& out, std::string& why) {
  why = "volume layout not understood";
  unsigned char header[512];
  if (!read(1024, sizeof header, header)) return false;
  if (std::memcmp(header, "H+", 2) != 0 && std::memcmp(header, "HX", 2) != 0) return false;
  const uint32_t block_size = be32(header + 40);
  const uint64_t catalog_size = be64(header + 272);
  const uint32_t catalog_blocks = be32(header + 284);
  if (block_size < 512 || (block_size & (block_size - 1)) || catalog_size > (256u << 20) ||
      catalog_size > uint64_t(catalog_blocks) * block_size)
    return false;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // volume offset, catalog offset
  uint64_t blocks = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t start = be32(header + 288 + 8 * i), count = be32(header + 292 + 8 * i);
    if (count == 0) continue;
    extents.emplace_back(uint64_t(start) * block_size, blocks * block_size);
    blocks += count;
  }
  if (blocks != catalog_blocks) return false;
  std::vector<unsigned char> catalog(catalog_size);
  std::sort(extents.begin(), extents.end());
  for (size_t i = 0; i < extents.size(); ++i) {
    const auto [at, into] = extents[i];
    if (into >= catalog_size) continue;
    uint64_t length = catalog_size - into;
    for (const auto& other : extents)
      if (other.second > into) length = std::min(length, other.second - into);
    if (at < 1536 || !read(at, length, catalog.data() + into)) return false;
  }
  if (catalog.size() < 512) return false;
  const uint32_t first_leaf = be32(catalog.data() + 14 + 10);
  const size_t node_size = size_t(catalog[14 + 18]) << 8 | catalog[14 + 19];
  if (node_size < 512 || (node_size & (node_size - 1)) || catalog.size() % node_size) return false;
  const size_t nodes = catalog.size() / node_size;
  std::vector<bool> seen(nodes);
  for (uint32_t n = first_leaf; n != 0;) {
    if (n >= nodes || seen[n]) return false;
    seen[n] = true;
    const unsigned char* node = catalog.data() + size_t(n) * node_size;
    if (node[8] != 0xff) return false;  // not a leaf
    const size_t records = size_t(node[10]) << 8 | node[11];
    if (14 + 2 * records > node_size) return false;
    for (size_t r = 0; r < records; ++r) {
      const unsigned char* slot = node + node_size - 2 * (r + 1);
      const size_t at = size_t(slot[0]) << 8 | slot[1];
      if (at + 8 > node_size) return false;
      const size_t key_length = size_t(node[at]) << 8 | node[at + 1];
      const size_t units = size_t(node[at + 6]) << 8 | node[at + 7];
      const size_t data = at + 2 + key_length;
      if (key_length < 6 + 2 * units || data + 2 > node_size) return false;
      const int type = node[data] << 8 | node[data + 1];
      if (type != 1 && type != 2) continue;  // threads
      if (data + (type == 1 ? 12 : 96) > node_size) return false;
      CatalogEntry e;
      e.parent = be32(node + at + 2);
      e.folder = type == 1;
      if (!catalog_name(node + at + 8, units, e.name)) return false;
      if (!e.folder) {
        e.compressed = (node[data + 41] & 0x20) != 0;
        e.size = be64(node + data + 88);
      }
      out.emplace_back(be32(node + data + 8), std::move(e));
    }
    n = be32(node);
  }
  return true;
}

// Reads the catalog of the HFS+ volume `listing` lists, from 7zz's
// unpacking of it to its output (UDIF), or from the image itself.
bool catalog_of(int image_fd, ImageKind kind, const std::string& source, const std::string& cwd, const Listing& listing,
                std::vector<std::pair<uint32_t, CatalogEntry>>& out, std::string& why) {
  if (kind != ImageKind::udif) {
    return read_catalog([&](uint64_t at, size_t n, unsigned char* to) { return read_at(image_fd, to, n, at); }, out,
                        why);
  }
  Child child;
  start_7zz(child, {"x", "-so", "-bd", "-tdmg", "-spd", "--", source, listing.volume}, cwd);
  if (!child.run.started) {
    why = child.run.err;
    return false;
  }
  uint64_t position = 0;
  std::vector<unsigned char> skipped(1 << 16);
  auto next = [&](unsigned char* to, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(child.out, to, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      to += got;
      n -= static_cast<size_t>(got);
      position += static_cast<uint64_t>(got);
    }
    return true;
  };
  bool ok = read_catalog(
      [&](uint64_t at, size_t n, unsigned char* to) {
        while (position < at)
          if (!next(skipped.data(), static_cast<size_t>(std::min<uint64_t>(skipped.size(), at - position))))
            return false;
        return position == at && next(to, n);
      },
      out, why);
  // The rest of the volume is not needed.
  ::close(child.out);
  ::close(child.err);
  ::kill(child.pid, SIGKILL);
  while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {}
  return ok;
}

// 7zz shows an HFS+ name holding ":" (stored as "/") with "_" in its place,
// so "a:b" and "a_b" both list (and unpack) as "a_b". The names as macOS
// shows them come from the catalog: `real` gets, for each entry of
// `listing` (by index), its path below `prefix` as the catalog names it,
// in the catalog's order where several list alike. Entries whose kind or
// size the catalog does not confirm get none.
bool real_names(int image_fd, ImageKind kind, const std::string& source, const std::string& cwd, const Listing& listing,
                const std::string& prefix, std::vector<std::string>& real, std::string& why) {
  real.assign(listing.entries.size(), {});
  std::vector<std::pair<uint32_t, CatalogEntry>> catalog;
  if (!catalog_of(image_fd, kind, source, cwd, listing, catalog, why)) return false;
  std::map<uint32_t, size_t> by_id;
  for (size_t i = 0; i < catalog.size(); ++i) by_id.emplace(catalog[i].first, i);
  auto listed_name = [](std::string name) {
    for (char& c : name)
      if (c == ':' || c == '\n') c = '_';
      else if (c == '/') c = ':';
    return name;
  };
  // Listed path -> the catalog's entries of that listed path, in its order.
  struct Named {
    size_t index;
    std::string path;
    bool bad;  // a name holding "/", which no path can
  };
  std::map<std::string, std::vector<Named>> by_listed;
  for (size_t i = 0; i < catalog.size(); ++i) {
    std::vector<const CatalogEntry*> chain;
    for (size_t at = i; chain.size() < 4096;) {
      chain.push_back(&catalog[at].second);
      if (catalog[at].second.parent == 1) break;
      auto up = by_id.find(catalog[at].second.parent);
      if (up == by_id.end()) {
        chain.clear();
        break;
      }
      at = up->second;
    }
    if (chain.size() < 2 || chain.back()->parent != 1) continue;  // the root, or not below it
    std::string listed = listed_name(chain.back()->name), path;
    bool bad = false;
    for (size_t k = chain.size() - 1; k-- > 0;) {
      listed += "/" + listed_name(chain[k]->name);
      path += (path.empty() ? "" : "/") + chain[k]->name;
      bad = bad || chain[k]->name.find('/') != std::string::npos;
    }
    by_listed[listed].push_back({i, std::move(path), bad});
  }
  std::map<std::string, std::vector<size_t>> listed_alike;
  for (size_t i = 0; i < listing.entries.size(); ++i)
    if (listing.entries[i].path != prefix) listed_alike[listing.entries[i].path].push_back(i);
  for (const auto& [path, entries] : listed_alike) {
    auto found = by_listed.find(path);
    if (found == by_listed.end() || found->second.size() != entries.size()) continue;
    bool fits = true;
    for (size_t k = 0; k < entries.size() && fits; ++k) {
      const Entry& e = listing.entries[entries[k]];
      const CatalogEntry& c = catalog[found->second[k].index].second;
      fits = c.folder == e.folder && (c.folder || c.compressed || c.size == e.size);
    }
    if (!fits) continue;
    for (size_t k = 0; k < entries.size(); ++k) {
      const Named& named = found->second[k];
      if (named.bad) {
        why = "bad entry name in volume: " + path;
        return false;
      }
      real[entries[k]] = named.path;
    }
  }
  return true;
}

// Unpacks the volume of `image` into the empty folder `folder`. The work
// folder (7zz's working folder: a link to the image or a rewritten copy of
// it, and 7zz's output) lives inside `folder` too and is gone afterwards.
// 7zz lists the volume and unpacks it once, links included: the listing
// shows that no entry lies below a link, so nothing is written through one
// (and where the kernel confines 7zz to its output folder, the two run at
// once), and the links are then read back from the tree, never followed,
// and put back as stored where 7zz changed them.
bool unpack_volume(int image_fd, const std::string& image, ImageKind kind, const fs::path& folder, std::string& why) {
  const std::string work_name = ".hdiutil-" + std::to_string(getpid());
  fs::path work = folder / work_name;
  if (::mkdir(work.c_str(), 0700) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // 7zz runs in the work folder and sees only names of ours there.
  std::string source = kind == ImageKind::udif ? "image.dmg" : "image.iso";
  bool rewritten = false;
  if (kind == ImageKind::udif && !raw_for_stored_lzfse(image_fd, work / source, rewritten, why)) return false;
  if (!rewritten) {
    std::error_code ec;
    fs::path target = fs::absolute(image, ec);
    if (ec || ::symlink(target.c_str(), (work / source).c_str()) != 0) {
      why = ec ? ec.message() : std::strerror(errno);
      return false;
    }
  }
  char* real = ::realpath(work.c_str(), nullptr);
  if (!real) {
    why = std::strerror(errno);
    return false;
  }
  const std::string cwd = real;
  std::free(real);

  // Everything but the named forks (a tree of plain files has no place for
  // them). -snld20: 7zz makes every link, wherever it points. Confined to
  // its output folder, 7zz unpacks while the listing is read; else only once
  // the listing has shown that no link will be written through.
  const std::string out_name = "volume";
  if (::mkdir((work / out_name).c_str(), 0700) != 0) {
    why = std::strerror(errno);
    return false;
  }
  const std::vector<std::string> extract_args{"x",  "-y",  "-bd", "-spd", "-sns-", "-snld20", "-o" + out_name,
                                              "--", source};
  Confinement confinement(work / out_name);
  Child listing_child, extracting;
  start_7zz(listing_child, {"l", "-slt", "-spd", "--", source}, cwd);
  if (confinement.available() && listing_child.run.started) start_7zz(extracting, extract_args, cwd, &confinement);
  finish_7zz({&listing_child, &extracting});
  const Run& listed = listing_child.run;
  if (!listed.started) {
    why = listed.err;
    return false;
  }
  Listing listing = parse_listing(listed.out);
  if (listed.status != 0 || listing.type.empty()) {
    why = "image not recognized";
    return false;
  }
  // An HFS+ volume's entries all lie under one folder named after the volume.
  std::string prefix;
  if (listing.type == "HFS" && !listing.entries.empty()) {
    prefix = components(listing.entries.front().path).front();
    for (const auto& e : listing.entries)
      if (e.path != prefix && e.path.rfind(prefix + "/", 0) != 0) {
        why = "volume layout not understood";
        return false;
      }
  }
  // Names as listed, where a line feed shows as "_": names that only look
  // alike are judged as alike, which refuses no less than the real names
  // would. A name stored twice is refused when one of them is a link, which
  // the other would be written through; other twins, should they be real,
  // are caught below as an entry missing after unpacking.
  std::set<std::string> links, paths, twice;
  for (const auto& e : listing.entries) {
    if (e.path == prefix) continue;
    auto parts = components(e.path);
    for (const auto& p : parts)
      if (!plain(p)) {
        why = "bad entry name in volume: " + e.path;
        return false;
      }
    if (!paths.insert(e.path).second) twice.insert(e.path);
    if (e.link) links.insert(e.path);
    if (!prefix.empty() && parts.size() == 2 && parts[1] == work_name) {
      why = "entry name reserved by the stand-in: " + parts[1];
      return false;
    }
  }
  for (const auto& p : twice)
    if (links.count(p)) {
      why = "entry stored twice in volume: " + p;
      return false;
    }
  // A link that another entry lies under would be written through.
  for (const auto& p : paths)
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (links.count(p.substr(0, slash))) {
        why = "entry stored below a link in volume: " + p;
        return false;
      }

  Run extracted = extracting.run.started ? extracting.run : run_7zz(extract_args, cwd);
  if (extracted.status != 0) {
    why = failure_reason(extracted);
    return false;
  }
  // Names as macOS shows them, where 7zz may have shown a ":" as "_" (a
  // volume with no "_" in its listing has none to correct). Files that
  // list alike were unpacked onto one another: their bytes are read again,
  // one after the other.
  // By entry: its path below the volume's root as the catalog names it,
  // as 7zz unpacked it, and as it is to be named where that differs.
  std::vector<std::string> catalog_paths(listing.entries.size()), unpacked_as(listing.entries.size()),
      real_paths(listing.entries.size());
  std::vector<bool> streamed(listing.entries.size());
  if (!prefix.empty() && std::any_of(listing.entries.begin(), listing.entries.end(), [&](const Entry& e) {
        return e.path.find('_', prefix.size()) != std::string::npos;
      })) {
    if (!real_names(image_fd, kind, source, cwd, listing, prefix, catalog_paths, why)) return false;
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      if (catalog_paths[i].find(':') == std::string::npos) continue;
      real_paths[i] = catalog_paths[i];
      unpacked_as[i] = catalog_paths[i];
      std::replace(unpacked_as[i].begin(), unpacked_as[i].end(), ':', '_');
    }
    for (const auto& p : twice) {
      std::map<std::string, std::vector<size_t>> alike;
      for (size_t i = 0; i < listing.entries.size(); ++i)
        if (listing.entries[i].path == p && !catalog_paths[i].empty()) {
          std::string as = catalog_paths[i];
          std::replace(as.begin(), as.end(), ':', '_');
          alike[as].push_back(i);
        }
      for (const auto& [as, entries] : alike) {
        if (entries.size() < 2) continue;
        for (size_t i : entries) {
          if (listing.entries[i].folder || p.find_first_of("*?[") != std::string::npos) {
            why = "volume layout not understood";
            return false;
          }
          streamed[i] = true;
          unpacked_as[i] = as;
        }
      }
    }
  }
  std::vector<Unpacked> tree;
  {
    int dir = ::open((work / out_name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
      why = "entry missing after unpacking: " + (listing.entries.empty() ? std::string(".") : listing.entries[0].path);
      return false;
    }
    if (!walk_tree(dir, "", tree, why)) return false;
  }
  std::multimap<std::string, size_t> by_listed_name;
  for (size_t i = 0; i < tree.size(); ++i) by_listed_name.emplace(listed_form(tree[i].path), i);
  // 7zz makes an absolute link into one below its output folder.
  const std::string rewritten_root = cwd + "/" + out_name;

  // Match every entry of the listing with one of the tree, of its kind.
  struct LinkToMake {
    const Entry* entry;
    std::vector<std::string> parts;  // below the volume's root
    std::string target;
    bool replace;
  };
  std::vector<LinkToMake> to_make;
  std::vector<std::pair<std::vector<std::string>, mode_t>> modes;  // below the volume's root
  std::vector<std::string> data_links{"x", "-so", "-spd", "--", source};
  std::vector<size_t> from_data;
  uint64_t expected = 0;
  std::string real_prefix;
  // Entries to take their real names once the tree is whole: where they
  // are below the volume's root, and what they are to be called.
  std::vector<std::pair<std::vector<std::string>, std::string>> renames;
  // Files unpacked onto one another: the one left, and each to write.
  std::map<std::string, std::vector<std::string>> overwritten;  // by the path unpacked
  std::vector<std::pair<std::vector<std::string>, const Entry*>> rewrites;
  std::vector<std::string> stream_args{"x", "-so", "-spd", "--", source};
  uint64_t stream_size = 0;
  for (size_t index = 0; index < listing.entries.size(); ++index) {
    const Entry& e = listing.entries[index];
    const bool is_link = links.count(e.path) > 0;
    Unpacked* found = nullptr;
    auto [first, last] = by_listed_name.equal_range(e.path);
    // An entry the catalog named is known by the very name it was unpacked
    // under: only by it where 7zz changed that name, else by it first.
    const std::string& as = !unpacked_as[index].empty() ? unpacked_as[index] : catalog_paths[index];
    for (bool exact : {true, false}) {
      if (!exact && (!unpacked_as[index].empty() || as.empty())) continue;
      for (auto it = first; it != last && !found; ++it) {
        Unpacked& u = tree[it->second];
        if (u.taken || (exact && !as.empty() && u.path.substr(u.path.find('/') + 1) != as)) continue;
        bool fits = e.path == prefix ? u.type == S_IFDIR
                    : is_link        ? u.type == S_IFLNK || u.type == S_IFREG
                    : e.folder       ? u.type == S_IFDIR
                                     : u.type != S_IFDIR && u.type != S_IFLNK;
        if (fits) found = &u;
      }
    }
    std::string relative = prefix.empty() ? e.path : e.path.substr(std::min(e.path.size(), prefix.size() + 1));
    if (e.path == prefix) {
      if (!found) {
        why = "entry missing after unpacking: " + prefix;
        return false;
      }
      found->taken = true;
      real_prefix = found->path;
      continue;
    }
    if (!is_link && streamed[index]) {
      if (found && !overwritten.count(unpacked_as[index])) {
        found->taken = true;
        auto parts = components(found->path);
        parts.erase(parts.begin());
        overwritten.emplace(unpacked_as[index], std::move(parts));
      } else if (!overwritten.count(unpacked_as[index])) {
        why = "entry missing after unpacking: " + relative;
        return false;
      }
      auto parts = overwritten[unpacked_as[index]];
      parts.back() = components(catalog_paths[index]).back();
      rewrites.emplace_back(std::move(parts), &e);
      if (std::find(stream_args.begin() + 5, stream_args.end(), e.path) == stream_args.end())
        stream_args.push_back(e.path);
      stream_size += e.size;
      if (e.mode) modes.emplace_back(components(catalog_paths[index]), *e.mode);
      continue;
    }
    if (!is_link) {
      if (!found) {
        why = "entry missing after unpacking: " + relative;
        return false;
      }
      found->taken = true;
      auto parts = components(found->path);
      if (!prefix.empty()) parts.erase(parts.begin());
      if (!real_paths[index].empty()) renames.emplace_back(parts, components(real_paths[index]).back());
      if (e.mode) modes.emplace_back(real_paths[index].empty() ? parts : components(real_paths[index]), *e.mode);
      continue;
    }
    LinkToMake link{&e, {}, {}, false};
    if (found) {
      found->taken = true;
      link.parts = components(found->path);
      if (!prefix.empty()) link.parts.erase(link.parts.begin());
    } else {
      link.parts = components(relative);
    }
    if (found && found->type == S_IFLNK) {
      link.target = found->link_text;
      if (link.target.size() > rewritten_root.size() && link.target.rfind(rewritten_root + "/", 0) == 0) {
        link.target.erase(0, rewritten_root.size());
        link.replace = true;
      }
    } else {
      // 7zz left an empty file or nothing (a target it would not make): the
      // text is the listing's, or the entry's data.
      link.replace = found != nullptr;
      link.target = e.link_text;
      if (link.target.empty()) {
        data_links.push_back(e.path);
        from_data.push_back(to_make.size());
        expected += e.size;
      }
    }
    if (!real_paths[index].empty()) renames.emplace_back(link.parts, components(real_paths[index]).back());
    if (link.replace || !found) to_make.push_back(std::move(link));
    else if (link.target.empty() || link.target.find('\0') != std::string::npos) {
      why = "link without a target in volume: " + e.path;
      return false;
    }
  }
  if (!from_data.empty()) {
    Run read = run_7zz(data_links, cwd);
    if (read.status != 0 || read.out.size() != expected) {
      why = read.status != 0 ? failure_reason(read) : "link texts not readable";
      return false;
    }
    size_t at = 0;
    for (size_t i : from_data) {
      to_make[i].target = read.out.substr(at, to_make[i].entry->size);
      at += to_make[i].entry->size;
    }
  }
  fs::path root = work / out_name;
  if (!real_prefix.empty()) root /= real_prefix;
  for (const auto& link : to_make) {
    if (link.target.empty() || link.target.find('\0') != std::string::npos) {
      why = "link without a target in volume: " + link.entry->path;
      return false;
    }
    if (!make_link(root, link.parts, link.target, link.replace, why)) {
      why = "cannot make link " + link.entry->path + ": " + why;
      return false;
    }
  }

  if (!rewrites.empty()) {
    Run read = run_7zz(stream_args, cwd);
    if (read.status != 0 || read.out.size() != stream_size) {
      why = read.status != 0 ? failure_reason(read) : "volume layout not understood";
      return false;
    }
    for (const auto& [unpacked, parts] : overwritten) {
      int dir = open_below(root, parts, 1);
      const bool gone = dir >= 0 && ::unlinkat(dir, parts.back().c_str(), 0) == 0;
      if (!gone) why = std::strerror(errno);
      if (dir >= 0) ::close(dir);
      if (!gone) return false;
    }
    // 7zz gives them in the order it lists them.
    size_t at = 0;
    for (const auto& [parts, entry] : rewrites) {
      int dir = open_below(root, parts, 1);
      int fd = dir < 0
                   ? -1
                   : ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      bool written = fd >= 0 && hub::write_all(fd, std::string_view(read.out).substr(at, entry->size));
      if (fd >= 0 && ::close(fd) != 0) written = false;
      if (!written) why = "cannot write " + entry->path + ": " + std::strerror(errno);
      if (dir >= 0) ::close(dir);
      if (!written) return false;
      at += entry->size;
    }
  }
  // Deepest first, so that the folders on the way still have the names
  // they were unpacked under.
  std::stable_sort(renames.begin(), renames.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [parts, name] : renames) {
    if (parts.back() == name) continue;
    int dir = open_below(root, parts, 1);
    const bool moved = dir >= 0 && ::renameat2(dir, parts.back().c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved) why = "cannot name " + name + ": " + std::strerror(errno);
    if (dir >= 0) ::close(dir);
    if (!moved) return false;
  }

  // The volume's root becomes the folder's root.
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (::rename(it->path().c_str(), (folder / it->path().filename()).c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
  }
  if (ec) {
    why = ec.message();
    return false;
  }
  fs::remove_all(work, ec);
  // Modes as stored, whatever our umask (7zz applies it, and drops the
  // sticky bit): set last and deepest first, so that a folder closed to its
  // owner is still passed through for what lies below it.
  std::stable_sort(modes.begin(), modes.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [parts, mode] : modes) {
    int dir = open_below(folder, parts, 1);
    const bool set = dir >= 0 && ::fchmodat(dir, parts.back().c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    if (dir >= 0) ::close(dir);
    // Linux refuses AT_SYMLINK_NOFOLLOW; the entry is no link (the walk saw its kind).
    if (!set && error == EOPNOTSUPP) {
      int again = open_below(folder, parts, 1);
      const bool ok = again >= 0 && ::fchmodat(again, parts.back().c_str(), mode, 0) == 0;
      if (again >= 0) ::close(again);
      if (ok) continue;
    }
    if (!set) {
      why = "cannot set the mode of " + parts.back() + ": " + std::strerror(error);
      return false;
    }
  }
  return true;
}

int attach(const std::string& folder_arg, const std::string& image) {
  std::error_code ec;
  fs::path folder = fs::absolute(folder_arg, ec);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("attach failed - mount point is not a folder");
  const struct stat folder_st = st;
  if (fs::directory_iterator(folder, ec) != fs::directory_iterator())
    return fail("attach failed - mount point is not empty");
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return fail("attach failed - No such file or directory");
  }
  ImageKind kind = image_kind(fd);
  if (kind == ImageKind::none) {
    ::close(fd);
    return fail("attach failed - image not recognized");
  }
  fs::path reg = registry();
  if (reg.empty()) {
    ::close(fd);
    return fail("attach failed - no private state folder");
  }
  int n = 1;
  std::string device_file;
  for (int vanished = 0;; ++n) {
    device_file = (reg / ("disk" + std::to_string(n))).string();
    int dfd = ::open(device_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dfd < 0 && errno == ENOENT && ++vanished < 100) {
      // A detach elsewhere removed the empty registry meanwhile.
      reg = registry();
      if (reg.empty()) {
        ::close(fd);
        return fail("attach failed - no private state folder");
      }
      --n;
      continue;
    }
    if (dfd >= 0) {
      std::string text =
          std::to_string(folder_st.st_dev) + " " + std::to_string(folder_st.st_ino) + "\n" + folder.string();
      bool written = hub::write_all(dfd, text);
      if (::close(dfd) != 0 || !written) {
        std::string why = std::strerror(errno);
        ::unlink(device_file.c_str());
        ::close(fd);
        return fail("attach failed - " + why);
      }
      break;
    }
    if (errno != EEXIST || n > 100000) {
      ::close(fd);
      return fail(std::string("attach failed - ") + std::strerror(errno));
    }
  }
  std::string why;
  bool ok = unpack_volume(fd, image, kind, folder, why);
  ::close(fd);
  if (!ok) {
    empty_folder(folder);
    ::unlink(device_file.c_str());
    drop_registry_if_empty();
    return fail("attach failed - " + why);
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

// Removes everything inside the folder open as `dir`, following no link.
bool empty_below(int dir) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !empty_below(sub)) ok = false;
      if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  ::closedir(d);
  return ok;
}

// Empties the mount folder of `record` when the path still names the very
// folder that attach filled; anything else at that path is left alone.
void empty_mount(const Record& record) {
  int dir = ::open(record.mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st;
  if (::fstat(dir, &st) != 0 || st.st_dev != record.dev || st.st_ino != record.ino) {
    ::close(dir);
    return;
  }
  empty_below(dir);
}

int detach(const std::string& target) {
  fs::path reg = registry();
  if (reg.empty()) return fail("no private state folder");
  std::string wanted;
  if (target.rfind("/dev/disk", 0) == 0) {
    std::string name = target.substr(5);
    auto s = name.find('s', 4);
    if (s != std::string::npos) name = name.substr(0, s);
    if (name.size() <= 4 || name.find_first_not_of("0123456789", 4) != std::string::npos) {
      drop_registry_if_empty();
      return fail("couldn't unmount \"" + target + "\" - no such device");
    }
    wanted = name;
  }
  // A mount folder is known by its identity, never through a link.
  struct stat folder {};
  const bool by_folder = wanted.empty();
  if (by_folder && (::lstat(target.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
    drop_registry_if_empty();
    return fail("couldn't unmount \"" + target + "\" - no such device or mount point");
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(reg, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto record = read_record(it->path());
    if (!record) continue;
    bool match = by_folder ? record->dev == folder.st_dev && record->ino == folder.st_ino : name == wanted;
    if (!match) continue;
    empty_mount(*record);
    fs::remove(it->path(), ec);
    drop_registry_if_empty();
    std::printf("\"%s\" ejected.\n", target.c_str());
    return 0;
  }
  drop_registry_if_empty();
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

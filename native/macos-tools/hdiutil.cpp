// hdiutil stand-in. Two forms, everything else is refused:
//   hdiutil attach -nobrowse -noverify -plist -mountpoint FOLDER IMAGE
//       makes the volume of IMAGE (ISO 9660, or UDIF holding HFS+ or ISO
//       9660) appear in FOLDER and prints the device entries as a property
//       list. 7zz unpacks the volume there: its root is FOLDER's root, and its
//       links are made afterwards exactly as stored (absolute or relative),
//       so that none is followed or written through while unpacking and
//       nothing is written outside FOLDER;
//   hdiutil detach TARGET [-force]
//       undoes an attach, TARGET being its device or its mount folder.
// Attached images are remembered in a per-user folder, so detach only ever
// empties a folder that attach filled.
#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/plist_util.h"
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

struct Run {
  bool started = false;
  int status = -1;
  std::string out, err;
};

// Runs 7zz with both outputs captured through pipes: nothing of it is written
// to disk, where a full folder would swallow its reason.
Run run_7zz(const std::vector<std::string>& args) {
  Run run;
  std::vector<std::string> full{"7zz"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.err = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, "7zz", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    run.err = std::string("cannot run 7zz: ") + std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }
  run.started = true;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  char buf[1 << 16];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

// 7zz's reason for a failure in one line: the system's text of a failed
// call ("errno=28 : No space left on device"), else the kind of damage it
// met ("CRC Error", "Data Error", …), else its first error line.
std::string failure_reason(const Run& run) {
  if (!run.started) return run.err;
  static const char* const damage[] = {
      "CRC Error",     "Data Error",         "Unexpected end of data",
      "Headers Error", "Unsupported Method", "There are some data after the end of the payload data"};
  std::string first_damage, first_error;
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
        if (sep != std::string::npos) return line.substr(sep + 3);
      }
      for (const char* d : damage)
        if (first_damage.empty() && line.find(d) != std::string::npos) first_damage = d;
      if (first_error.empty() && line.rfind("ERROR: ", 0) == 0) first_error = line.substr(7);
    }
  }
  if (!first_damage.empty()) return "damaged image (" + first_damage + ")";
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
// stand, so its table entry is rewritten as a raw chunk over them. The data
// fork and every checksum stay as they are; only the property list and the
// trailer's length of it change, in a copy at `copy`. False with `why` on a
// failure; `rewritten` says whether a copy was needed.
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
  hub::PlistPtr root = hub::parse_plist(xml);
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
  put_be64(koly + 224, new_xml.size());

  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    why = std::strerror(errno);
    return false;
  }
  bool ok = copy_prefix(fd, out, xml_offset);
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
  bool stream = false;  // a named fork or attribute of another entry, not an entry of the tree
  uint64_t size = 0;
  std::string link_text;  // what the listing says the link holds; empty when it keeps it as data
};

struct Listing {
  std::string type;  // the innermost format opened: "Iso", "HFS", …
  std::vector<Entry> entries;
};

Listing parse_listing(const std::string& text) {
  Listing listing;
  bool in_entries = false;
  Entry* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "----------") {
      in_entries = true;
      continue;
    }
    auto sep = line.find(" = ");
    std::string key = sep == std::string::npos ? line : line.substr(0, sep);
    std::string value = sep == std::string::npos ? "" : line.substr(sep + 3);
    if (!in_entries) {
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

// Makes the link `parts` (below `root`) holding `target`. Every folder on
// the way is opened without following links, so the link lands in `root`'s
// tree and nowhere else.
bool make_link(const fs::path& root, const std::vector<std::string>& parts, const std::string& target,
               std::string& why) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  bool ok = dir >= 0 && ::symlinkat(target.c_str(), dir, parts.back().c_str()) == 0;
  if (!ok) why = std::strerror(errno);
  if (dir >= 0) ::close(dir);
  return ok;
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove_all(it->path(), ec);
}

// Unpacks the volume of `image` into the empty folder `folder`. The work
// folder (a rewritten image, 7zz's output) lives inside `folder` too and is
// gone afterwards.
bool unpack_volume(int image_fd, const std::string& image, ImageKind kind, const fs::path& folder, std::string& why) {
  const std::string work_name = ".hdiutil-" + std::to_string(getpid());
  fs::path work = folder / work_name;
  if (::mkdir(work.c_str(), 0700) != 0) {
    why = std::strerror(errno);
    return false;
  }
  std::string source = image;
  if (kind == ImageKind::udif) {
    bool rewritten = false;
    if (!raw_for_stored_lzfse(image_fd, work / "image.dmg", rewritten, why)) return false;
    if (rewritten) source = (work / "image.dmg").string();
  }

  Run listed = run_7zz({"l", "-slt", "-spd", "--", source});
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
  std::set<std::string> links, paths;
  for (const auto& e : listing.entries) {
    if (e.path == prefix) continue;
    auto parts = components(e.path);
    for (const auto& p : parts)
      if (!plain(p)) {
        why = "bad entry name in volume: " + e.path;
        return false;
      }
    if (!paths.insert(e.path).second) {
      why = "entry stored twice in volume: " + e.path;
      return false;
    }
    if (e.link) links.insert(e.path);
    if (!prefix.empty() && parts.size() == 2 && parts[1] == work_name) {
      why = "entry name reserved by the stand-in: " + parts[1];
      return false;
    }
  }
  // A link that another entry lies under would be written through.
  for (const auto& p : paths)
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (links.count(p.substr(0, slash))) {
        why = "entry stored below a link in volume: " + p;
        return false;
      }

  // Everything but the links (7zz would follow, refuse or rewrite them) and
  // the named forks (a tree of plain files has no place for them).
  fs::path out = work / "volume";
  std::vector<std::string> args{"x", "-y", "-bd", "-spd", "-sns-", "-o" + out.string()};
  for (const auto& l : links) args.push_back("-x!" + l);
  args.push_back("--");
  args.push_back(source);
  Run extracted = run_7zz(args);
  if (extracted.status != 0) {
    why = failure_reason(extracted);
    return false;
  }
  // What each link holds: from the listing, or as the entry's data.
  std::vector<const Entry*> link_entries;
  std::vector<std::string> targets;
  std::vector<std::string> data_links{"x", "-so", "-spd", "--", source};
  uint64_t expected = 0;
  for (const auto& e : listing.entries) {
    if (!links.count(e.path)) continue;
    link_entries.push_back(&e);
    targets.push_back(e.link_text);
    if (e.link_text.empty()) {
      data_links.push_back(e.path);
      expected += e.size;
    }
  }
  if (data_links.size() > 5) {
    Run read = run_7zz(data_links);
    if (read.status != 0 || read.out.size() != expected) {
      why = read.status != 0 ? failure_reason(read) : "link texts not readable";
      return false;
    }
    size_t at = 0;
    for (size_t i = 0; i < link_entries.size(); ++i) {
      if (!link_entries[i]->link_text.empty()) continue;
      targets[i] = read.out.substr(at, link_entries[i]->size);
      at += link_entries[i]->size;
    }
  }
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i].empty() || targets[i].find('\0') != std::string::npos) {
      why = "link without a target in volume: " + link_entries[i]->path;
      return false;
    }

  // The volume's root becomes the folder's root.
  fs::path root = prefix.empty() ? out : out / prefix;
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
  // Every other entry arrived where the listing put it.
  for (const auto& p : paths) {
    if (links.count(p)) continue;
    std::string relative = prefix.empty() ? p : p.substr(prefix.size() + 1);
    struct stat st;
    if (::lstat((folder / relative).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      why = "entry missing after unpacking: " + relative;
      return false;
    }
  }
  for (size_t i = 0; i < link_entries.size(); ++i) {
    auto parts = components(link_entries[i]->path);
    if (!prefix.empty()) parts.erase(parts.begin());
    if (!make_link(folder, parts, targets[i], why)) {
      why = "cannot make link " + link_entries[i]->path + ": " + why;
      return false;
    }
  }
  fs::remove_all(work, ec);
  return true;
}

int attach(const std::string& folder_arg, const std::string& image) {
  std::error_code ec;
  fs::path folder = fs::absolute(folder_arg, ec);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("attach failed - mount point is not a folder");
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
  for (;; ++n) {
    device_file = (reg / ("disk" + std::to_string(n))).string();
    int dfd = ::open(device_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dfd >= 0) {
      std::string text = folder.string() + "\n";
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

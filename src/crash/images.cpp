/*
 * Lists the ELF objects loaded in the process (path, load address, span and GNU build id) and
 * turns them into "elf" debug images, with build ids given as code and debug ids. A
 * double-buffered table of prepared "image" lines and address ranges lets a signal handler write
 * and search the list without allocating. make_image_table builds it first, refresh_image_table
 * rebuilds it only when the loader's add and remove counts have moved, and write_image_table and
 * in_loaded_image read whichever buffer g_current_table names. Later, images_from_table_lines
 * reads those lines back, and images_missing_from recovers objects that appear only in a saved
 * maps listing by reading their files. Stack frames come from backtrace_symbols lines or from a
 * live backtrace.
 */
#include "crash/images.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace hub::crash {

namespace fs = std::filesystem;

namespace {

// addr is the load bias plus the lowest PT_LOAD vaddr; size spans from there to the highest
// segment end.
struct Image {
  std::string path;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::string build_id;  // raw bytes; empty when the object has none
};

std::string self_exe() {
  auto exe = executable_file();
  return exe ? exe->string() : std::string();
}

// The GNU build id among the ELF notes of one note segment, `size` bytes at
// `data`, each part padded to `align` (4, or 8 where the segment says so)
// from the segment's start. Every size a note states is checked against what
// is left before it is used: a library may carry an empty, short or lying
// note segment, and that gives no build id.
std::string build_id_in_notes(const char* data, std::uint64_t size, std::uint64_t align) {
  // Mask for rounding up: with pad 3, padded(13) is 16; with pad 7, padded(13) is 16 and
  // padded(17) is 24.
  const std::uint64_t pad = align == 8 ? 7 : 3;
  auto padded = [pad](std::uint64_t at) { return (at + pad) & ~pad; };
  std::uint64_t at = 0;
  // at <= size keeps size - at from wrapping; the walk stops once fewer bytes than a note header
  // remain.
  while (at <= size && size - at >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) n;
    std::memcpy(&n, data + at, sizeof n);
    const std::uint64_t name_at = at + sizeof n;
    const std::uint64_t desc_at = padded(name_at + n.n_namesz);
    // Written as subtractions so that a huge n_descsz cannot overflow the sum. Since desc_at <=
    // size, the 4 name bytes compared below are inside the segment.
    if (desc_at > size || n.n_descsz > size - desc_at) break;
    if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && std::memcmp(data + name_at, "GNU", 4) == 0)
      return std::string(data + desc_at, n.n_descsz);
    // For example, a 12-byte header, a 4-byte name and a 20-byte desc put the next note at 36.
    at = padded(desc_at + n.n_descsz);
  }
  return {};
}

// A note segment is read in place only where a readable loaded segment holds
// it: anything else is not mapped.
bool loaded_readable(const dl_phdr_info* info, const ElfW(Phdr) & note) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // The containment check is done by subtraction, so that a note near the top of the address
    // space cannot wrap past the segment end.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R) && note.p_vaddr >= ph.p_vaddr && note.p_memsz <= ph.p_memsz &&
        note.p_vaddr - ph.p_vaddr <= ph.p_memsz - note.p_memsz)
      return true;
  }
  return false;
}

std::string build_id_of(const dl_phdr_info* info, const ElfW(Phdr) & ph) {
  if (ph.p_memsz == 0 || !loaded_readable(info, ph)) return {};
  // The note's address in this process is the load bias (dlpi_addr) plus its link-time vaddr.
  return build_id_in_notes(reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz, ph.p_align);
}

// dl_iterate_phdr callback. It returns 0 so that the walk goes on to the next object.
int add_image(dl_phdr_info* info, size_t, void* data) {
  auto& images = *static_cast<std::vector<Image>*>(data);
  std::uint64_t lo = UINT64_MAX, hi = 0;
  std::string build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<std::uint64_t>(lo, ph.p_vaddr);
      hi = std::max<std::uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && build_id.empty()) {
      build_id = build_id_of(info, ph);
    }
  }
  // An object with no loadable segment gives no image.
  if (lo == UINT64_MAX) return 0;
  std::string path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {
    // Only the first object reported, when nameless, is taken as the program itself, and its path
    // comes from executable_file.
    if (!images.empty()) return 0;  // the vDSO: no file
    path = self_exe();
  }
  images.push_back({std::move(path), info->dlpi_addr + lo, hi - lo, std::move(build_id)});
  return 0;
}

std::vector<Image> gather_images() {
  std::vector<Image> images;
  dl_iterate_phdr(add_image, &images);
  return images;
}

json image_json(const Image& im) {
  json image = {{"type", "elf"}, {"code_file", clean(im.path)}, {"image_addr", hex(im.addr)}, {"image_size", im.size}};
  if (!im.build_id.empty()) {
    image["code_id"] = code_id_of(im.build_id);
    image["debug_id"] = debug_id_of(im.build_id);
  }
  return image;
}

// Two buffers of prepared lines: a refresh fills the one the handler is not
// pointed at, then turns the pointer.
constexpr std::size_t table_capacity = 256 * 1024;
// Fixed arrays, so that the handler never allocates. Ranges past 2048 are not kept, but those
// images still get a text line.
constexpr std::size_t max_ranges = 2048;
struct TableText {
  char text[table_capacity];
  std::size_t size = 0;
  // Where the images lie, for the handler to tell code from no code.
  std::uintptr_t lo[max_ranges], hi[max_ranges];
  std::size_t ranges = 0;
};
TableText g_tables[2];
// -1 until the first build, then 0 or 1.
std::atomic<int> g_current_table{-1};
std::mutex g_table_mutex;
// The loader counts at the last rebuild; they are read and written under g_table_mutex.
unsigned long long g_seen_adds = 0, g_seen_subs = 0;

// The loader's counts of objects added and removed.
int read_load_counts(dl_phdr_info* info, size_t size, void* data) {
  auto& counts = *static_cast<std::pair<unsigned long long, unsigned long long>*>(data);
  // A loader that passes a shorter struct has no such counts, and the pair stays {0, 0}. Returning
  // 1 stops after the first object, since the counts are the same for every object.
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) counts = {info->dlpi_adds, info->dlpi_subs};
  return 1;
}

std::pair<unsigned long long, unsigned long long> load_counts() {
  std::pair<unsigned long long, unsigned long long> counts{0, 0};
  dl_iterate_phdr(read_load_counts, &counts);
  return counts;
}

// Under g_table_mutex.
void rebuild_table(std::pair<unsigned long long, unsigned long long> counts) {
  // From -1 or 1 this picks 0, and from 0 it picks 1, so the buffer being filled is never the one
  // published.
  int next = g_current_table.load() == 0 ? 1 : 0;
  TableText& t = g_tables[next];
  t.size = 0;
  t.ranges = 0;
  for (const auto& im : gather_images()) {
    if (t.ranges < max_ranges) {
      t.lo[t.ranges] = im.addr;
      t.hi[t.ranges] = im.addr + im.size;
      ++t.ranges;
    }
    std::string path = im.path;
    // A newline in a path would split its line when the table is read back, so it becomes '?'.
    std::replace(path.begin(), path.end(), '\n', '?');
    // For example: "image 0x7f0000 0x2000 ab12 /lib/x.so", with "-" when there is no build id.
    std::string line = "image " + hex(im.addr) + " " + hex(im.size) + " " +
                       (im.build_id.empty() ? std::string("-") : code_id_of(im.build_id)) + " " + path + "\n";
    // The table stops at the first line that does not fit; later images are left out of the text.
    if (t.size + line.size() > table_capacity) break;
    std::memcpy(t.text + t.size, line.data(), line.size());
    t.size += line.size();
  }
  // The buffer is published only after it is filled; the counts are recorded so that refresh can
  // compare against them.
  g_current_table.store(next);
  g_seen_adds = counts.first;
  g_seen_subs = counts.second;
}

// Two hex digits per byte, so "ab01" gives 0xab and 0x01. An odd length or any pair that is not
// wholly hex gives nothing.
std::optional<std::string> bytes_of_hex(std::string_view hex_text) {
  if (hex_text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex_text.size(); i += 2) {
    unsigned value = 0;
    auto r = std::from_chars(hex_text.data() + i, hex_text.data() + i + 2, value, 16);
    if (r.ec != std::errc() || r.ptr != hex_text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

struct Mapping {
  std::uint64_t lo = 0, hi = 0, offset = 0, inode = 0;
  unsigned dev_major = 0, dev_minor = 0;
  std::string path;
};

// Parses a maps line "lo-hi perms offset major:minor inode path". A line without a path gives
// nothing; every number is hex except the inode, which is decimal.
std::optional<Mapping> mapping_of(const std::string& line) {
  std::istringstream words(line);
  std::string range, perms, offset, dev, inode, path;
  if (!(words >> range >> perms >> offset >> dev >> inode)) return std::nullopt;
  std::getline(words, path);
  auto first = path.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  Mapping m;
  m.path = path.substr(first);
  auto dash = range.find('-');
  auto colon = dev.find(':');
  if (dash == std::string::npos || colon == std::string::npos) return std::nullopt;
  m.lo = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
  m.hi = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
  m.offset = std::strtoull(offset.c_str(), nullptr, 16);
  m.dev_major = static_cast<unsigned>(std::strtoul(dev.substr(0, colon).c_str(), nullptr, 16));
  m.dev_minor = static_cast<unsigned>(std::strtoul(dev.substr(colon + 1).c_str(), nullptr, 16));
  m.inode = std::strtoull(inode.c_str(), nullptr, 10);
  return m;
}

bool read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  // A short read counts as a failure.
  return ::pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The image of the ELF file that `m` maps from its start, while the file is
// still the one mapped.
std::optional<Image> image_from_file(const Mapping& m) {
  int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Image> image;
  struct stat st {};
  ElfW(Ehdr) eh{};
  // The device and inode must match the mapping, so that a file replaced since then is not read.
  // The ELF class must also match this process, and at most 512 program headers are read.
  if (::fstat(fd, &st) == 0 && major(st.st_dev) == m.dev_major && minor(st.st_dev) == m.dev_minor &&
      st.st_ino == m.inode && read_at(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) && eh.e_phentsize == sizeof(ElfW(Phdr)) &&
      eh.e_phnum <= 512) {
    std::vector<ElfW(Phdr)> phdrs(eh.e_phnum);
    if (read_at(fd, phdrs.data(), phdrs.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) {
      const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      std::uint64_t lo = UINT64_MAX, hi = 0;
      std::optional<std::uint64_t> first_page;  // where the segment holding the file's start is linked
      std::string build_id;
      for (const auto& ph : phdrs) {
        if (ph.p_type == PT_LOAD) {
          lo = std::min<std::uint64_t>(lo, ph.p_vaddr);
          hi = std::max<std::uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
          // This is the page where the segment holding the file's first bytes is linked. A mapping
          // at offset 0 is that page, so bias = m.lo - first_page; for example, m.lo 0x7f000000
          // with first_page 0 gives addr 0x7f000000 + lo.
          if (!first_page && ph.p_offset < page) first_page = ph.p_vaddr & ~(page - 1);
        } else if (ph.p_type == PT_NOTE && build_id.empty() && ph.p_filesz <= 64 * 1024) {
          std::vector<char> notes(ph.p_filesz);
          if (!notes.empty() && read_at(fd, notes.data(), notes.size(), ph.p_offset))
            build_id = build_id_in_notes(notes.data(), notes.size(), ph.p_align);
        }
      }
      if (first_page && lo < hi) {
        const std::uint64_t bias = m.lo - *first_page;
        image = Image{m.path, bias + lo, hi - lo, std::move(build_id)};
      }
    }
  }
  ::close(fd);
  return image;
}

}  // namespace

// Each byte becomes two lower-case digits, so bytes 0x0a 0xff give "0aff".
std::string code_id_of(std::string_view build_id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : build_id) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes the first 16 bytes, zero-filled when shorter, and reverses the first three groups. Bytes
// 01 02 03 04 05 06 07 08 give "04030201-0605-0807-…".
std::string debug_id_of(std::string_view build_id) {
  unsigned char b[16] = {};
  std::memcpy(b, build_id.data(), std::min<size_t>(16, build_id.size()));
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

json loaded_images() {
  json images = json::array();
  for (const auto& im : gather_images()) images.push_back(image_json(im));
  return images;
}

void make_image_table() {
  std::lock_guard lock(g_table_mutex);
  // Rebuilds unconditionally; after this g_current_table is set, and refresh_image_table starts
  // working.
  rebuild_table(load_counts());
}

void refresh_image_table() {
  if (g_current_table.load() < 0) return;  // no fatal handlers, no table
  std::lock_guard lock(g_table_mutex);
  auto counts = load_counts();
  // Unchanged counts mean the same objects are loaded, and the rebuild is skipped.
  if (counts.first == g_seen_adds && counts.second == g_seen_subs) return;
  rebuild_table(counts);
}

void write_image_table(int fd) {
  int current = g_current_table.load();
  if (current < 0) return;
  (void)write_all(fd, std::string_view(g_tables[current].text, g_tables[current].size));
}

// A linear scan of the published buffer's ranges, with no locking, so that it can run inside the
// handler.
bool in_loaded_image(std::uintptr_t addr) {
  const int current = g_current_table.load();
  if (current < 0) return false;
  const TableText& t = g_tables[current];
  for (std::size_t i = 0; i < t.ranges; ++i)
    if (addr >= t.lo[i] && addr < t.hi[i]) return true;
  return false;
}

// A maps line is read from its file only if it maps a file's start (offset 0) with an inode and an
// absolute path, and overlaps no known image. Each image found joins taken, so that further
// mappings of the same object are skipped.
json images_missing_from(const std::string& maps, const json& known) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
  for (const auto& im : known) {
    auto addr = std::strtoull(im.value("image_addr", "0").c_str(), nullptr, 16);
    taken.emplace_back(addr, addr + im.value("image_size", std::uint64_t{0}));
  }
  auto overlaps = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return lo < t.second && t.first < hi; });
  };
  json images = json::array();
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    auto m = mapping_of(line);
    if (!m || m->offset != 0 || m->inode == 0 || m->path.empty() || m->path[0] != '/' || overlaps(m->lo, m->hi))
      continue;
    auto im = image_from_file(*m);
    if (!im || overlaps(im->addr, im->addr + im->size)) continue;
    taken.emplace_back(im->addr, im->addr + im->size);
    images.push_back(image_json(*im));
  }
  return images;
}

// Reads back the lines rebuild_table writes and skips any other lines. A code id that is not hex
// gives an image without code_id or debug_id.
json images_from_table_lines(const std::vector<std::string>& lines) {
  json images = json::array();
  for (const auto& line : lines) {
    std::istringstream words(line);
    std::string tag, addr, size, id;
    if (!(words >> tag >> addr >> size >> id) || tag != "image") continue;
    std::string path;
    std::getline(words, path);
    if (!path.empty() && path[0] == ' ') path.erase(0, 1);
    Image im{path, std::strtoull(addr.c_str(), nullptr, 16), std::strtoull(size.c_str(), nullptr, 16), {}};
    if (id != "-") im.build_id = bytes_of_hex(id).value_or(std::string());
    images.push_back(image_json(im));
  }
  return images;
}

// Reads a backtrace_symbols line "module(function+offset) [addr]". The address text between the
// last brackets is kept as it stands; a line without brackets gives an empty object.
json frame_from_symbol_line(const std::string& line) {
  json frame = json::object();
  auto open = line.rfind('[');
  auto close = line.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return frame;
  frame["instruction_addr"] = line.substr(open + 1, close - open - 1);
  auto paren = line.find('(');
  std::string module = line.substr(0, paren == std::string::npos ? open : paren);
  while (!module.empty() && module.back() == ' ') module.pop_back();
  if (!module.empty()) frame["package"] = clean(module);
  if (paren != std::string::npos) {
    auto end = line.find_first_of("+)", paren);
    if (end != std::string::npos && end > paren + 1)
      frame["function"] = clean(demangle(line.substr(paren + 1, end - paren - 1)));
  }
  return frame;
}

json frames_in_service_order(json frames) {
  // backtrace lists the innermost frame first; after the reversal it comes last.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

// noinline so that `skip` counts real frames: entry 0 is this function, and its callers follow.
__attribute__((noinline)) json current_stack_frames(int skip) {
  void* addrs[max_frames];
  int n = backtrace(addrs, max_frames);
  json frames = json::array();
  for (int i = skip; i < n; ++i) {
    // Return addresses point past the call; one byte back lies inside it.
    addrs[i] = static_cast<char*>(addrs[i]) - 1;
    json frame = {{"instruction_addr", hex(reinterpret_cast<std::uintptr_t>(addrs[i]))}};
    Dl_info info{};
    if (dladdr(addrs[i], &info)) {
      if (info.dli_fname) frame["package"] = clean(info.dli_fname);
      if (info.dli_sname) frame["function"] = clean(demangle(info.dli_sname));
    }
    frames.push_back(std::move(frame));
  }
  return frames_in_service_order(std::move(frames));
}

}  // namespace hub::crash

#include "crash/images.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace hub::crash {

namespace fs = std::filesystem;

namespace {

std::string self_exe() {
  auto exe = executable_file();
  return exe ? exe->string() : std::string();
}

// The service's debug id is the first 16 bytes of the GNU build id, read as
// a little-endian GUID.
std::string debug_id_from_build_id(const std::vector<unsigned char>& id) {
  unsigned char b[16] = {};
  std::memcpy(b, id.data(), std::min<size_t>(16, id.size()));
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

int add_image(dl_phdr_info* info, size_t, void* data) {
  auto& images = *static_cast<json*>(data);
  std::uint64_t lo = UINT64_MAX, hi = 0;
  std::vector<unsigned char> build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<std::uint64_t>(lo, ph.p_vaddr);
      hi = std::max<std::uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && build_id.empty()) {
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const char* name = p + sizeof(ElfW(Nhdr));
        const char* desc = name + ((n->n_namesz + 3) & ~3u);
        if (desc + n->n_descsz > end) break;
        if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
          build_id.assign(desc, desc + n->n_descsz);
          break;
        }
        p = desc + ((n->n_descsz + 3) & ~3u);
      }
    }
  }
  if (lo == UINT64_MAX) return 0;
  std::string path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {
    if (!images.empty()) return 0;  // the vDSO: no file
    path = self_exe();
  }
  json image = {
      {"type", "elf"}, {"code_file", clean(path)}, {"image_addr", hex(info->dlpi_addr + lo)}, {"image_size", hi - lo}};
  if (!build_id.empty()) {
    std::string code_id;
    char two[3];
    for (unsigned char c : build_id) {
      std::snprintf(two, sizeof two, "%02x", c);
      code_id += two;
    }
    image["code_id"] = code_id;
    image["debug_id"] = debug_id_from_build_id(build_id);
  }
  images.push_back(std::move(image));
  return 0;
}

}  // namespace

json loaded_images() {
  json images = json::array();
  dl_iterate_phdr(add_image, &images);
  return images;
}

json images_from_maps(const std::string& maps) {
  struct Span {
    std::uint64_t lo = UINT64_MAX, hi = 0;
    size_t order = 0;
  };
  std::map<std::string, Span> spans;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(words >> range >> perms >> offset >> dev >> inode)) continue;
    std::getline(words, path);
    auto first = path.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    path = path.substr(first);
    if (path.empty() || path[0] != '/') continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uint64_t lo = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    std::uint64_t hi = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    auto [it, fresh] = spans.try_emplace(path);
    if (fresh) it->second.order = spans.size();
    it->second.lo = std::min(it->second.lo, lo);
    it->second.hi = std::max(it->second.hi, hi);
  }
  std::vector<std::pair<std::string, Span>> ordered(spans.begin(), spans.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.lo < b.second.lo; });
  json images = json::array();
  for (const auto& [path, span] : ordered)
    images.push_back(
        {{"type", "elf"}, {"code_file", clean(path)}, {"image_addr", hex(span.lo)}, {"image_size", span.hi - span.lo}});
  return images;
}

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
  std::reverse(frames.begin(), frames.end());
  return frames;
}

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

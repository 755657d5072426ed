#pragma once
// Heap growth over repeated calls, for readers that must leave nothing behind,
// and the peak of resident memory while work runs.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hub::test {

// Bytes the heap holds after `rounds` calls of `step` beyond what it held
// before them; a few calls first let one-time set-up settle.
inline std::int64_t heap_growth(int rounds, const std::function<void()>& step) {
  auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
  };
  for (int i = 0; i < 3; ++i) step();
  const std::int64_t before = in_use();
  for (int i = 0; i < rounds; ++i) step();
  return in_use() - before;
}

// How far the process's resident memory peaked above what was resident
// when `step` began, in bytes: the kernel's high-water mark, reset first.
// Other tests' memory before does not count, nor does the heap's own
// bookkeeping. None where the mark cannot be reset.
inline std::optional<std::int64_t> peak_resident_growth(const std::function<void()>& step) {
  auto kilobytes = [](std::string_view key) -> std::int64_t {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + key.size(), nullptr, 10);
    return -1;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::int64_t before = kilobytes("VmRSS:");
  // The reset takes the mark down to what is resident now.
  if (before < 0 || kilobytes("VmHWM:") > before + 16 * 1024) return std::nullopt;
  step();
  return (kilobytes("VmHWM:") - before) * 1024;
}

}  // namespace hub::test

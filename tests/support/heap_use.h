#pragma once
// Heap growth over repeated calls, for readers that must leave nothing behind.
#include <malloc.h>

#include <cstdint>
#include <functional>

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

}  // namespace hub::test

/*
 * Hashes bytes with SipHash-1-3 under a zero key. Each full 8-byte little-endian word gets one
 * compression round, then a final word carrying the leftover bytes and the length gets one more,
 * followed by three finalization rounds.
 */
#include "base/siphash.h"

namespace hub {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(std::string_view data) {
  SipState s;  // both key words zero: the initial constants stand as they are
  const size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(p[i + k]) << (8 * k);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The length's low byte goes in the top byte and the 0 to 7 leftover bytes fill the bottom. For
  // 11 bytes, the loop takes 8, bytes 8..10 land at shifts 0, 8 and 16, and 11 sits at shift 56.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (int k = 0; i + k < n; ++k) last |= std::uint64_t(p[i + k]) << (8 * k);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace hub

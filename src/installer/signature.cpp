#include "installer/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/mapped_file.h"
#include "config/build_config.h"
#include "runtime/logging.h"

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::signature";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string release_public_key() {
#ifdef HUB_TEST_OVERRIDES
  if (const char* key = std::getenv("VANTREL_HUB_RELEASE_PUBLIC_KEY"); key && *key) return key;
#endif
  return config::release_public_key;
}

namespace {

// Ed25519 verification as RFC 8032 defines it (the check [S]B = R + [k]A with
// k = SHA-512(R || A || M)), with the message hashed piece by piece so that
// it never has to be resident as a whole. Gives the same answers as
// crypto_sign_verify_detached: S must be canonical, R and A valid points.
using Feed = void (*)(const void* ctx, crypto_hash_sha512_state& state);

bool verify_core(const void* ctx, Feed feed, std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) {
    HUB_ERROR(log_target, "bundled Ed25519 public key is invalid");
    return false;
  }
  auto key = decode_base64_strict(public_key);
  if (!key.ok() || key->size() != crypto_sign_PUBLICKEYBYTES || crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    HUB_ERROR(log_target, "bundled Ed25519 public key is invalid");
    return false;
  }
  size_t begin = 0, end = signature.size();
  while (begin < end && is_space(signature[begin])) ++begin;
  while (end > begin && is_space(signature[end - 1])) --end;
  auto sig = decode_base64_strict(signature.substr(begin, end - begin));
  if (!sig.ok()) {
    HUB_ERROR(log_target, "failed to decode edSignature: {}", sig.error());
    return false;
  }
  if (sig->size() != crypto_sign_BYTES) {
    HUB_ERROR(log_target, "edSignature has unexpected length");
    return false;
  }
  const unsigned char* r = sig->data();
  const unsigned char* s = sig->data() + 32;
  // S below the group order.
  unsigned char wide[64] = {0};
  std::memcpy(wide, s, 32);
  unsigned char reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, s, 32) != 0) return false;
  if (crypto_core_ed25519_is_valid_point(r) != 1) return false;

  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, key->data(), 32);
  feed(ctx, state);
  unsigned char digest[64];
  crypto_hash_sha512_final(&state, digest);
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, digest);

  unsigned char sb[32], ka[32], rka[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ka, k, key->data()) != 0) {
    // [k]A is the identity only for k = 0; then [S]B must equal R itself.
    return sodium_memcmp(sb, r, 32) == 0;
  }
  if (crypto_core_ed25519_add(rka, r, ka) != 0) return false;
  return sodium_memcmp(sb, rka, 32) == 0;
}

constexpr size_t window = size_t{8} << 20;

}  // namespace

bool verify_release_signature(std::string_view message, std::string_view signature, std::string_view public_key) {
  return verify_core(
      &message,
      [](const void* ctx, crypto_hash_sha512_state& state) {
        auto m = *static_cast<const std::string_view*>(ctx);
        crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(m.data()), m.size());
      },
      signature, public_key);
}

bool verify_release_signature(const MappedFile& file, std::string_view signature, std::string_view public_key) {
  return verify_core(
      &file,
      [](const void* ctx, crypto_hash_sha512_state& state) {
        auto& f = *static_cast<const MappedFile*>(ctx);
        auto m = f.bytes();
        for (size_t off = 0; off < m.size(); off += window) {
          size_t n = std::min(window, m.size() - off);
          crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(m.data() + off), n);
          f.release(off, n);
        }
      },
      signature, public_key);
}

bool verify_release_signature(std::string_view message, std::string_view signature) {
  return verify_release_signature(message, signature, release_public_key());
}

}  // namespace hub

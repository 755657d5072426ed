#include "installer/signature.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"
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

// The decoded key and signature, or none; `log` says why on the error log,
// in the order the checks are made (the key first, on every call).
struct Parts {
  std::vector<unsigned char> key;
  std::vector<unsigned char> sig;
};

std::optional<Parts> decode_parts(std::string_view signature, std::string_view public_key, bool log) {
  auto key = sodium_init() < 0 ? Result<std::vector<unsigned char>>(make_error("")) : decode_base64_strict(public_key);
  // A valid point here is on the curve, canonical, of prime order and not of
  // small order: stricter than crypto_sign_verify_detached on the key.
  if (!key.ok() || key->size() != crypto_sign_PUBLICKEYBYTES || crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    if (log) HUB_ERROR(log_target, "bundled Ed25519 public key is invalid");
    return std::nullopt;
  }
  size_t begin = 0, end = signature.size();
  while (begin < end && is_space(signature[begin])) ++begin;
  while (end > begin && is_space(signature[end - 1])) --end;
  auto sig = decode_base64_strict(signature.substr(begin, end - begin));
  if (!sig.ok()) {
    if (log) HUB_ERROR(log_target, "failed to decode edSignature: {}", sig.error());
    return std::nullopt;
  }
  if (sig->size() != crypto_sign_BYTES) {
    if (log) HUB_ERROR(log_target, "edSignature has unexpected length");
    return std::nullopt;
  }
  return Parts{std::move(key.value()), std::move(sig.value())};
}

// The encoding of the neutral element, (0, 1).
constexpr unsigned char identity[32] = {1};

// Ed25519 verification as RFC 8032 defines it, given k = SHA-512(R || A || M):
// [S]B - [k]A must be R. Gives crypto_sign_verify_detached's answers: S below
// the group order, R neither of small order nor off the curve.
bool points_agree(const Parts& parts, const unsigned char digest[64]) {
  const unsigned char* a = parts.key.data();
  const unsigned char* r = parts.sig.data();
  const unsigned char* s = parts.sig.data() + 32;
  // S is canonical when reducing it changes nothing.
  unsigned char wide[64] = {0};
  std::memcpy(wide, s, 32);
  unsigned char reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, s, 32) != 0) return false;
  // A valid point R is on the curve and not of small order; A passed the same
  // test, so [S]B - [k]A has prime order and can only equal an R that does.
  if (crypto_core_ed25519_is_valid_point(r) != 1) return false;

  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, digest);
  // Both multiplications refuse to give the neutral element (a zero scalar,
  // here the only way to reach it): then that term is the neutral element.
  unsigned char sb[32], ka[32], check[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) std::memcpy(sb, identity, 32);
  if (crypto_scalarmult_ed25519_noclamp(ka, k, a) != 0) std::memcpy(ka, identity, 32);
  if (crypto_core_ed25519_sub(check, sb, ka) != 0) return false;
  return sodium_memcmp(check, r, 32) == 0;
}

}  // namespace

// The hash is OpenSSL's: its assembly SHA-512 is about half as fast again as
// libsodium's portable one, which is what lets the check keep up with a
// download over a fast link. libsodium still does the curve arithmetic.
struct SignatureCheck::State {
  std::optional<Parts> parts;  // none: the answer is no whatever the bytes, and nothing is hashed
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool hashed = false;  // begun and not failed; otherwise the answer is no
};

SignatureCheck::SignatureCheck(std::string_view signature, std::string_view public_key)
    : signature_(signature), public_key_(public_key), state_(std::make_unique<State>()) {
  state_->parts = decode_parts(signature_, public_key_, false);
  begin();
}

SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::begin() {
  if (!state_->parts) return;
  EVP_MD_CTX* hash = state_->hash.get();
  state_->hashed = hash && EVP_DigestInit_ex(hash, EVP_sha512(), nullptr) == 1 &&
                   EVP_DigestUpdate(hash, state_->parts->sig.data(), 32) == 1 &&
                   EVP_DigestUpdate(hash, state_->parts->key.data(), 32) == 1;
}

void SignatureCheck::update(std::string_view bytes) {
  if (!state_->parts || !state_->hashed) return;
  state_->hashed = EVP_DigestUpdate(state_->hash.get(), bytes.data(), bytes.size()) == 1;
}

bool SignatureCheck::finish() {
  // Decoded again for the log lines, which only a finished check writes.
  auto parts = decode_parts(signature_, public_key_, true);
  if (!parts || !state_->parts) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool hashed = state_->hashed && EVP_DigestFinal_ex(state_->hash.get(), digest, &length) == 1 && length == 64;
  state_->hashed = false;  // a hash is finished once; the next needs begin()
  if (!hashed) {
    HUB_ERROR(log_target, "cannot hash the download");
    return false;
  }
  return points_agree(*parts, digest);
}

bool verify_release_signature(std::string_view message, std::string_view signature, std::string_view public_key) {
  SignatureCheck check(signature, public_key);
  check.update(message);
  return check.finish();
}

}  // namespace hub

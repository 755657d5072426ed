#pragma once
// The Ed25519 check of a release download's signature, hashed as its bytes
// arrive (installer/release_check.h feeds it from the file being written).
#include <memory>
#include <string>
#include <string_view>

namespace hub {

// The key release downloads must be signed with: the build setting (a test
// build may take VANTREL_HUB_RELEASE_PUBLIC_KEY instead).
std::string release_public_key();

// True when `signature` (base64, surrounding white space allowed) is a valid
// Ed25519 signature of `message` under `public_key` (base64): a
// SignatureCheck given the whole message at once. Reasons for a false go to
// the log.
bool verify_release_signature(std::string_view message, std::string_view signature, std::string_view public_key);

// The check of a message that arrives in pieces, so that a download is
// hashed while it is written: begin(), update() with each piece in order,
// then finish(), which gives the answer, and its reasons on the log, for the
// bytes given since the last begin(). One thread at a time.
class SignatureCheck {
 public:
  SignatureCheck(std::string_view signature, std::string_view public_key);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // Starts the message again (a new body of the download).
  void begin();
  void update(std::string_view bytes);
  bool finish();

 private:
  struct State;
  std::string signature_;
  std::string public_key_;
  std::unique_ptr<State> state_;
};

}  // namespace hub

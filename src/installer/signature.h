#pragma once
// Ed25519 signatures of release downloads.
#include <memory>
#include <string>
#include <string_view>

namespace hub {

// The key release downloads must be signed with: the build setting (a test
// build may take VANTREL_HUB_RELEASE_PUBLIC_KEY instead).
std::string release_public_key();

// True when `signature` (base64, surrounding white space allowed) is a valid
// Ed25519 signature of `message` under `public_key` (base64). Reasons for a
// false go to the log.
bool verify_release_signature(std::string_view message, std::string_view signature, std::string_view public_key);
bool verify_release_signature(std::string_view message, std::string_view signature);

class MappedFile;  // base/mapped_file.h
// The same over a mapped file; pages already hashed are handed back to the
// system as the check goes, so even a large download costs little memory.
bool verify_release_signature(const MappedFile& file, std::string_view signature, std::string_view public_key);

// The same check for a message that arrives in pieces, so that a download is
// hashed while it is written: begin(), update() with each piece in order,
// then finish(), which gives verify_release_signature's answer and log lines
// for the bytes given since the last begin(). One thread at a time.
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

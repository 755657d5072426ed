// The installer's pieces one by one: file names, signatures, the staging
// folder, bundle search, installed applications, bundle replacement, the
// download and the ditto / hdiutil stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/base64.h"
#include "catalog/installed_apps.h"
#include "installer/bundle_replace.h"
#include "installer/bundle_swaps.h"
#include "installer/download.h"
#include "installer/release_check.h"
#include "installer/signature.h"
#include "installer/unpack.h"
#include "installer_fixtures.h"
#include "platform/staging.h"
#include "process.h"
#include "runtime/logging.h"
#include "saved_env.h"
#include "test_server.h"
#include "wait_until.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

// Captured log lines, for the texts that only the log carries.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> entries;
  std::unique_ptr<log::WriterGuard> guard;
  LogCapture() {
    guard = log::init_with(
        log::Filter::info(), std::nullopt,
        [this](const log::Event& e) {
          std::lock_guard lock(mutex);
          entries.emplace_back(e.level, e.message);
        },
        false);
  }
  std::vector<std::pair<log::Level, std::string>> take_entries() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    for (auto& [level, message] : take_entries()) lines.push_back(std::move(message));
    return lines;
  }
};

LogCapture& logs() {
  static LogCapture capture;
  return capture;
}

struct Env : ::testing::Test {
  SavedEnv env;
  TempDir dir;
  TaskRuntime rt;
  fs::path home = dir.path() / "home";
  fs::path tmp = dir.path() / "tmp";
  fs::path apps = dir.path() / "Applications";
  fs::path tool_log = dir.path() / "tools.log";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(tmp);
    fs::create_directories(apps);
    env.set("HOME", home.string());
    env.set("TMPDIR", tmp.string());
    env.set("VANTREL_HUB_APPLICATIONS_DIR", apps.string());
    env.set("VANTREL_HUB_TOOLS_DIR", tool("").string());
    env.set("VANTREL_HUB_TOOL_LOG", tool_log.string());
    logs().take();
  }

  std::vector<std::string> tool_lines() { return read_lines(tool_log); }
};

// The id of a process that has ended (and was reaped).
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A copy of this program that runs (a fork that waits), ended with the test.
struct Twin {
  pid_t pid = ::fork();
  Twin() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Twin() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;
};

bool overrides_built() {
#ifdef HUB_TEST_OVERRIDES
  return true;
#else
  return false;
#endif
}

}  // namespace

TEST(DownloadFileName, TakesTheLastPathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/releases/App-2.1.zip?sig=1", "App-2.1.zip"},
      {"https://h.example/releases/", "download.bin"},
      {"https://h.example/App.zip#frag", "App.zip"},
      {"https://h.example/App.zip?x=a/b", "b"},
      {"https://h.example/dl/?x=1", ""},
      {"https://h.example/a%20b.zip", "a%20b.zip"},
      {"noslash", "noslash"},
  };
  for (auto [url, name] : cases) EXPECT_EQ(download_file_name(url), name) << url;
}

TEST(DownloadFraction, CapsAtOne) {
  EXPECT_FLOAT_EQ(download_fraction(50, 100), 0.5f);
  EXPECT_FLOAT_EQ(download_fraction(150, 100), 1.0f);
  EXPECT_EQ(http_status_error(404, "http://x/a"), "HTTP status client error (404 Not Found) for url (http://x/a)");
  EXPECT_EQ(http_status_error(503, "u"), "HTTP status server error (503 Service Unavailable) for url (u)");
}

TEST(Signature, ChecksKeyThenSignatureThenBytes) {
  SigningKey key, other;
  const std::string message = "release bytes\n\x01\x02";
  const std::string sig = key.sign(message);
  std::string tampered = message;
  tampered[3] ^= 1;
  unsigned char raw[65] = {1};
  struct Case {
    std::string message, signature, public_key;
    bool ok;
    std::string log;  // the error line expected, empty: none
  } cases[] = {
      {message, sig, key.public_key(), true, ""},
      {message, "  \n" + sig + "\r\n ", key.public_key(), true, ""},
      {message, sig.substr(0, 40) + "\n" + sig.substr(40), key.public_key(), false, "failed to decode edSignature: "},
      {message, sig.substr(0, sig.find('=')), key.public_key(), false, "failed to decode edSignature: "},
      {message, base64(raw, 63), key.public_key(), false, "edSignature has unexpected length"},
      {message, base64(raw, 65), key.public_key(), false, "edSignature has unexpected length"},
      {tampered, sig, key.public_key(), false, ""},
      {message, other.sign(message), key.public_key(), false, ""},
      {message, sig, "not base64!", false, "bundled Ed25519 public key is invalid"},
      {message, sig, base64(key.pk, 31), false, "bundled Ed25519 public key is invalid"},
      {message, sig, std::string(43, 'A') + "=", false, "bundled Ed25519 public key is invalid"},
  };
  for (const auto& c : cases) {
    logs().take();
    EXPECT_EQ(verify_release_signature(c.message, c.signature, c.public_key), c.ok) << c.signature;
    auto lines = logs().take();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.signature << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.signature;
      EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
    }
  }
}

TEST(Signature, StrictBase64) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},    {"QQ==", true},  {"QUI=", true},  {"QUJD", true},   {"QR==", false},   {"QUJ=", false},
      {"QQ", false}, {"Q===", false}, {"QQ=A", false}, {"QU JD", false}, {"QUJD\n", false}, {"-_-_", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(decode_base64_strict(text).ok(), ok) << text;
}

// The check as an install makes it, over files on both sides of the sizes
// it hashes at a time.
TEST(Signature, FileCheckAgreesWithLibsodium) {
  TempDir dir;
  SigningKey key;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{(9 << 20) + 17}}) {
    std::string data(size, '\0');
    randombytes_buf(data.data(), data.size());
    fs::path file = dir.path() / "blob";
    write_file(file, data);
    const auto checked = [&](const std::string& sig) {
      ReleaseCheck check(sig, key.public_key());
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      check.on_file(fd);
      ::close(fd);
      check.on_written(size);
      auto r = check.finish();
      EXPECT_TRUE(r.ok()) << r.error();
      return r.ok() && r.value();
    };
    std::string sig = key.sign(data);
    EXPECT_TRUE(checked(sig)) << size;
    // Each flipped bit of the signature gives the same answer as libsodium.
    auto raw = decode_base64_strict(sig).value();
    for (int i = 0; i < 24; ++i) {
      auto bad = raw;
      bad[(i * 37) % 64] ^= static_cast<unsigned char>(1u << (i % 8));
      bool expected = crypto_sign_verify_detached(bad.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                                  data.size(), key.pk) == 0;
      EXPECT_EQ(checked(base64(bad.data(), bad.size())), expected);
    }
    EXPECT_EQ(read_file(file), data);
  }
}

namespace {
// A 32-byte point encoding from its little-endian bytes, the rest zero.
std::vector<unsigned char> encoding(std::initializer_list<unsigned char> low, unsigned char top = 0) {
  std::vector<unsigned char> e(low);
  e.resize(32, 0);
  e[31] |= top;
  return e;
}

// 2^255 - 19 - `below` as little-endian bytes: y values at and near the field's order.
std::vector<unsigned char> near_p(unsigned char below) {
  std::vector<unsigned char> e(32, 0xff);
  e[0] = static_cast<unsigned char>(0xed - below);
  e[31] = 0x7f;
  return e;
}

// The group order L, little-endian.
const unsigned char group_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// S + L (S < L, so no carry past the top byte).
std::vector<unsigned char> plus_order(const unsigned char* s) {
  std::vector<unsigned char> out(32);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = s[i] + group_order[i] + carry;
    out[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  return out;
}

// The streaming check fed in uneven pieces.
bool streamed(const std::string& message, const std::string& signature, const std::string& public_key) {
  SignatureCheck check(signature, public_key);
  check.update("garbage before the body starts again");
  check.begin();
  for (size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece * 3 + 1)
    check.update(std::string_view(message).substr(at, piece));
  return check.finish();
}
}  // namespace

TEST(Signature, PointCheckAgreesWithLibsodium) {
  SigningKey key, other;
  std::string message(100000, '\0');
  randombytes_buf(message.data(), message.size());
  auto raw = decode_base64_strict(key.sign(message)).value();
  auto with_r = [&](const std::vector<unsigned char>& r) {
    auto sig = raw;
    std::copy(r.begin(), r.end(), sig.begin());
    return sig;
  };
  auto with_s = [&](const std::vector<unsigned char>& s) {
    auto sig = raw;
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
  };
  std::string tampered = message;
  tampered[77777] ^= 0x40;
  const std::vector<unsigned char> pk(key.pk, key.pk + 32);
  struct Case {
    const char* label;
    std::string message;
    std::vector<unsigned char> sig, key;
  } cases[] = {
      {"valid", message, raw, pk},
      {"empty message", "", decode_base64_strict(key.sign("")).value(), pk},
      {"tampered message", tampered, raw, pk},
      {"wrong key", message, raw, std::vector<unsigned char>(other.pk, other.pk + 32)},
      {"signed by another key", message, decode_base64_strict(other.sign(message)).value(), pk},
      {"S + L (not canonical)", message, with_s(plus_order(raw.data() + 32)), pk},
      {"S = L", message, with_s(std::vector<unsigned char>(group_order, group_order + 32)), pk},
      {"S = 0", message, with_s(std::vector<unsigned char>(32, 0)), pk},
      {"S top bit set", message, with_s(encoding({1}, 0x80)), pk},
      {"R neutral (small order)", message, with_r(encoding({1})), pk},
      {"R of order 2", message, with_r(near_p(1)), pk},
      {"R of order 4", message, with_r(encoding({})), pk},
      {"R neutral, not canonical", message, with_r(near_p(static_cast<unsigned char>(-1))), pk},
      {"R of order 8", message,
       with_r({0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
               0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05}),
       pk},
      {"R with a sign bit flipped", message,
       [&] {
         auto sig = raw;
         sig[31] ^= 0x80;
         return sig;
       }(),
       pk},
      {"key neutral (small order)", message, raw, encoding({1})},
      {"key of order 4", message, raw, encoding({})},
      {"key off the curve", message, raw, encoding({2})},
      {"key not canonical", message, raw, near_p(static_cast<unsigned char>(-1))},
  };
  for (const auto& c : cases) {
    bool expected = crypto_sign_verify_detached(c.sig.data(), reinterpret_cast<const unsigned char*>(c.message.data()),
                                                c.message.size(), c.key.data()) == 0;
    const std::string sig = base64(c.sig.data(), c.sig.size()), pub = base64(c.key.data(), c.key.size());
    EXPECT_EQ(streamed(c.message, sig, pub), expected) << c.label;
    EXPECT_EQ(verify_release_signature(c.message, sig, pub), expected) << c.label;
  }
  EXPECT_TRUE(streamed(message, key.sign(message), key.public_key()));
}

namespace {
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
}  // namespace

// Fixed answers, so that the hash is held to the standard and not only to
// another implementation: the first three are RFC 8032's tests 1 to 3; the
// last spans several SHA-512 blocks (1000 bytes, byte i being (7i + 3) mod
// 251, under the key of test 1). Each is fed whole and in pieces that cut
// the 128-byte blocks at odd places.
TEST(Signature, KnownAnswers) {
  std::string long_message(1000, '\0');
  for (size_t i = 0; i < long_message.size(); ++i) long_message[i] = static_cast<char>((i * 7 + 3) % 251);
  struct Case {
    const char* label;
    std::string public_key, message, signature;
  } cases[] = {
      {"empty", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "465"
       "5141438e7a100b"},
      {"one byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", from_hex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb0"
       "0d291612bb0c00"},
      {"two bytes", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", from_hex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc0"
       "27beceea1ec40a"},
      {"several blocks", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", long_message,
       "24948ba4487e2d7cc36fc9d5355bbbc85b6b4bbc9f19e22f0ec6731d5e659ba40a7518ce8d95dae203118fecca1aee99a4c3bf35cad46c0"
       "7"
       "8470d42019d4f306"},
  };
  const std::vector<size_t> cuts[] = {{}, {1}, {63, 64, 65}, {1, 127, 128, 129, 383, 384, 385, 999}};
  for (const auto& c : cases) {
    const std::string key = from_hex(c.public_key), raw = from_hex(c.signature);
    const std::string pub = base64(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    const std::string sig = base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    EXPECT_TRUE(verify_release_signature(c.message, sig, pub)) << c.label;
    for (const auto& at : cuts) {
      SignatureCheck check(sig, pub);
      size_t from = 0;
      for (size_t cut : at) {
        if (cut <= from || cut > c.message.size()) continue;
        check.update(std::string_view(c.message).substr(from, cut - from));
        from = cut;
      }
      check.update(std::string_view(c.message).substr(from));
      EXPECT_TRUE(check.finish()) << c.label << ", in " << at.size() + 1 << " pieces";
    }
    std::string other = c.message + "x";
    other[0] ^= 1;
    EXPECT_FALSE(verify_release_signature(other, sig, pub)) << c.label;
  }
}

namespace {
// A file of `bytes` in `folder`, open for reading and writing.
int open_with(const fs::path& file, const std::string& bytes) {
  write_file(file, bytes);
  return ::open(file.c_str(), O_RDWR | O_CLOEXEC);
}
}  // namespace

TEST_F(Env, StagingFolderIsPrivate) {
  fs::path staging = staging_dir();
  EXPECT_EQ(staging, tmp / "VantrelHub");
  struct stat st;
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(checked_staging_dir().ok());
  auto a = unique_temp_path("zip"), b = unique_temp_path("zip");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), staging);
  EXPECT_EQ(a.filename().string().rfind("zip-" + std::to_string(getpid()) + "-", 0), 0u);

  // A folder planted as a link elsewhere is refused, and nothing is written through it.
  fs::remove(staging);
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, staging);
  EXPECT_FALSE(checked_staging_dir().ok());
  TestServer server;
  server.serve("/App.zip", "PK");
  server.start();
  auto client = HttpClient::create(HttpClient::default_settings()).value();
  auto r = run_task(rt, download_with_progress(client, server.url("/App.zip"), DownloadVariant::Release, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("cannot create temp file: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A process that holds its own mark on the staging folder, as another
// running copy of the program does, until the test ends.
struct OtherCopy {
  pid_t pid = -1;
  explicit OtherCopy(const fs::path& staging) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = ::getpid();
      lock.l_len = 1;
      char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = 'n';
    ::close(ready[1]);
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != 'y') stop();
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherCopy() { stop(); }
};

// What runs that ended left goes, whatever its age and content; what a live
// run uses stays. A run lives while its process holds its mark on the staging
// folder or runs as this program.
TEST_F(Env, StagingLeftoversOfRunsThatEnded) {
  const fs::path s = staging_dir();
  const std::string dead = std::to_string(ended_process());
  const std::string self = std::to_string(::getpid());
  // Another program (not this one) that runs: its id on a name is a reused one.
  Process other_program({"sleep", "60"}, {});
  ASSERT_TRUE(other_program.started());
  const std::string stranger = std::to_string(other_program.pid());
  // Until its exec the child is still this program.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + stranger + "/exe", ec).filename() == "sleep";
  }));
  // A copy of this program that runs (and uses another staging folder).
  const Twin twin_copy;
  const pid_t twin = twin_copy.pid;
  OtherCopy marked(s);
  ASSERT_GT(marked.pid, 0);
  const std::string live = std::to_string(marked.pid);

  struct Case {
    std::string name;
    bool folder, removed;
  } cases[] = {
      {"zip-" + dead + "-1-0", true, true},
      {"mnt-" + dead + "-1-1", true, true},
      {"logs-" + dead + "-1-2", true, true},
      {"zip-" + stranger + "-1-3", true, true},
      {"zip-" + self + "-1-4", true, true},  // an earlier process with this id
      {"zip-" + dead + "-file", false, true},
      {"zip-" + live + "-1-5", true, false},
      {"mnt-" + std::to_string(twin) + "-1-6", true, false},
      // Names without an owner: kept while another copy uses the folder.
      {"Example-2.0.zip", false, false},
      {"VantrelHub-Logs-2026-01-02-030405", true, false},
      {"zip", true, false},
  };
  for (const auto& c : cases) {
    fs::path p = s / c.name;
    if (c.folder) {
      fs::create_directories(p / "Example.app" / "Contents");
      write_file(p / "Example.app" / "Contents" / "Info.plist", info_plist_xml("1.0"));
    } else {
      write_file(p, "x");
    }
  }
  // A link named like a leftover goes as a link: what it names stays.
  fs::path target = dir.path() / "target";
  fs::create_directories(target);
  write_file(target / "kept", "x");
  fs::create_directory_symlink(target, s / ("zip-" + dead + "-link"));
  // Claimed by this process: in use.
  const StagingClaim claim(unique_temp_path("zip"));
  fs::create_directories(claim.path() / "work");

  remove_staging_leftovers_blocking(s);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(s / c.name), c.removed) << c.name;
  EXPECT_FALSE(fs::is_symlink(s / ("zip-" + dead + "-link")));
  EXPECT_TRUE(fs::exists(target / "kept"));
  EXPECT_TRUE(fs::exists(claim.path() / "work"));

  // With no other copy left, the names without an owner go too.
  marked.stop();
  remove_staging_leftovers_blocking(s);
  for (const char* name : {"Example-2.0.zip", "VantrelHub-Logs-2026-01-02-030405", "zip"})
    EXPECT_FALSE(fs::exists(s / name)) << name;
  EXPECT_FALSE(fs::exists(s / ("zip-" + live + "-1-5")));
  EXPECT_TRUE(fs::exists(s / ("mnt-" + std::to_string(twin) + "-1-6")));
  EXPECT_TRUE(fs::exists(claim.path() / "work"));
}

// Beside the installed bundles: copies of runs that ended go, a hidden old
// copy with nothing at its name is the user's only copy and is put back, one
// beside an installed bundle goes; those of a live run stay.
TEST_F(Env, HiddenCopiesOfRunsThatEnded) {
  logs().take();
  const std::string dead = std::to_string(ended_process());
  const Twin twin_copy;
  const pid_t twin = twin_copy.pid;
  const std::string live = std::to_string(twin);
  auto bundle_at = [&](const std::string& name, const std::string& version) {
    fs::path made = make_bundle(dir.path() / "made" / name, "Example.app", version);
    fs::rename(made, apps / name);
  };
  bundle_at(".Lone.app.hub-old-" + dead, "1.0");  // interrupted between the renames
  bundle_at(".Lone.app.hub-new-" + dead, "2.0");
  bundle_at("Example.app", "2.0");
  bundle_at(".Example.app.hub-old-" + dead, "1.0");  // interrupted before the old copy went
  bundle_at(".Example.app.hub-new-" + std::to_string(::getpid()), "3.0");
  bundle_at("Busy.app", "1.0");
  bundle_at(".Busy.app.hub-new-" + live, "2.0");
  bundle_at(".Busy.app.hub-old-" + live, "0.9");
  write_file(apps / ".hub-old-12", "not a hidden copy");

  tidy_applications_folder(apps);
  EXPECT_EQ(bundle_version(apps / "Lone.app"), "1.0");
  EXPECT_EQ(bundle_version(apps / "Example.app"), "2.0");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Busy.app.hub-new-" + live, ".Busy.app.hub-old-" + live, ".hub-old-12",
                                            "Busy.app", "Example.app", "Lone.app"}));
  int restored = 0, removed = 0;
  const auto lines = logs().take();
  for (const std::string& line : lines) {
    if (line.rfind("restored ", 0) == 0 && line.find("/Lone.app left hidden by an interrupted install") != line.npos)
      ++restored;
    if (line.rfind("removed ", 0) == 0 && line.find(" left by an interrupted install") != line.npos) ++removed;
  }
  EXPECT_EQ(restored, 1) << ::testing::PrintToString(lines);
  EXPECT_GE(removed, 2) << ::testing::PrintToString(lines);  // .Lone.app.hub-new-… and .Example.app.hub-old-… at least
}

TEST_F(Env, FindAppBundleTakesTheFirstRealFolder) {
  fs::path d = dir.path() / "x";
  fs::create_directories(d / "Folder" / "Inner.app");
  fs::create_directories(d / "Upper.APP");
  write_file(d / "File.app", "not a bundle");
  fs::create_directory_symlink(home, d / "Link.app");
  EXPECT_FALSE(find_app_bundle_blocking(d).has_value());
  fs::create_directories(d / "Real.app");
  EXPECT_EQ(find_app_bundle_blocking(d), d / "Real.app");
  EXPECT_FALSE(find_app_bundle_blocking(dir.path() / "missing").has_value());
  EXPECT_EQ(name_extension(".app"), "");
  EXPECT_EQ(name_extension("a.tar.gz"), "gz");
}

TEST(AttachOutput, PicksTheWholeDisk) {
  auto plist = [](std::vector<std::string> devs) {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>system-entities</key><array>";
    for (auto& d : devs) s += "<dict><key>dev-entry</key><string>" + d + "</string></dict>";
    return s + "<dict><key>other</key><true/></dict></array></dict></plist>";
  };
  EXPECT_EQ(attached_device(plist({"/dev/disk5s1", "/dev/disk5"})), "/dev/disk5");
  EXPECT_EQ(attached_device(plist({"/dev/disk7", "/dev/disk6", "/dev/disk7s2"})), "/dev/disk7");
  EXPECT_EQ(attached_device(plist({"/private/x", "disk3"})), std::nullopt);
  EXPECT_EQ(attached_device("not a plist"), std::nullopt);
  EXPECT_EQ(attached_device("<plist version=\"1.0\"><dict/></plist>"), std::nullopt);
}

TEST_F(Env, InstalledAppsAndVersions) {
  if (!overrides_built()) GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES";
  fs::path home_apps = home / "Applications";
  fs::create_directories(home_apps);
  make_bundle(home_apps, "Example Tool.app", "2.0");
  make_bundle(apps, "ExampleTool.app", "1.0");
  make_bundle(apps, "Binary.app", " 3.1 ", true);
  make_bundle(home_apps, "Binary.app", "9.9");
  make_bundle(apps, "Number.app", "1");
  write_file(apps / "Number.app" / "Contents" / "Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
             "<integer>4</integer><key>CFBundleVersion</key><string>4</string></dict></plist>");
  fs::create_directories(apps / "NoPlist.app");
  fs::create_symlink(dir.path() / "gone", apps / "Broken.app");
  make_bundle(home_apps, "Broken.app", "5.0");
  make_bundle(dir.path(), "Outside.app", "6.6");

  struct Case {
    std::string bundle_name;
    std::optional<fs::path> path;
    std::optional<std::string> version;
  } cases[] = {
      {"Example Tool.app", home_apps / "Example Tool.app", "2.0"},
      {"Binary.app", apps / "Binary.app", " 3.1 "},
      {"Number.app", apps / "Number.app", std::nullopt},
      {"NoPlist.app", apps / "NoPlist.app", std::nullopt},
      {"Broken.app", home_apps / "Broken.app", "5.0"},
      {"Missing.app", std::nullopt, std::nullopt},
      {"../Outside.app", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AppRecord r;
    r.bundle_name = c.bundle_name;
    EXPECT_EQ(find_installed_app(r), c.path) << c.bundle_name;
    EXPECT_EQ(installed_version(r), c.version) << c.bundle_name;
  }
}

TEST_F(Env, ReplaceInstallsUpdatesAndCleansUp) {
  fs::path src = dir.path() / "src";
  fs::path v1 = make_bundle(src / "1", "Example.app", "1.0");
  fs::path v2 = make_bundle(src / "2", "Example.app", "2.0");
  const std::string pid = std::to_string(getpid());

  auto first = run_task(rt, replace_app_bundle(rt, v1, apps));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), apps / "Example.app");
  EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
  EXPECT_TRUE(fs::is_symlink(apps / "Example.app" / "Contents" / "current"));
  EXPECT_EQ(fs::status(apps / "Example.app" / "Contents" / "MacOS" / "Example").permissions() & fs::perms::all,
            fs::perms(0755));
  ASSERT_FALSE(tool_lines().empty());
  EXPECT_EQ(tool_lines().back(), "ditto\t" + v1.string() + "\t" + (apps / (".Example.app.hub-new-" + pid)).string());

  // A copy left by an earlier run of this process goes first.
  fs::create_directories(apps / (".Example.app.hub-new-" + pid) / "junk");
  auto second = run_task(rt, replace_app_bundle(rt, v2, apps));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(bundle_version(apps / "Example.app"), "2.0");
  EXPECT_EQ(tree_listing(apps), tree_listing(src / "2"));

  // A link at the destination is moved aside and removed, not its target.
  fs::remove_all(apps / "Example.app");
  fs::create_directory_symlink(v1, apps / "Example.app");
  ASSERT_TRUE(run_task(rt, replace_app_bundle(rt, v2, apps)).ok());
  EXPECT_FALSE(fs::is_symlink(apps / "Example.app"));
  EXPECT_EQ(bundle_version(v1), "1.0");
  EXPECT_EQ(tree_listing(apps), tree_listing(src / "2"));

  EXPECT_EQ(run_task(rt, replace_app_bundle(rt, src / "..", apps)).error(), "invalid app bundle name");
}

TEST_F(Env, HiddenOldCopyOfAnInterruptedRunIsPutBack) {
  // Interrupted between the two renames by a run with another process id:
  // the application exists only under its hidden name.
  make_bundle(dir.path() / "old", "Example.app", "1.0");
  fs::rename(dir.path() / "old" / "Example.app", apps / (".Example.app.hub-old-" + std::to_string(ended_process())));
  // A new copy that cannot be made (ditto refuses a pipe inside the bundle).
  fs::path broken = make_bundle(dir.path() / "broken", "Example.app", "2.0");
  ASSERT_EQ(::mkfifo((broken / "Contents" / "pipe").c_str(), 0600), 0);
  auto r = run_task(rt, replace_app_bundle(rt, broken, apps));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("copy failed: ditto: ", 0), 0u) << r.error();
  // The old copy is back in place and nothing else is left.
  EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
  make_bundle(dir.path() / "reference", "Example.app", "1.0");
  EXPECT_EQ(tree_listing(apps), tree_listing(dir.path() / "reference"));
}

// A lookup only looks; putting back a bundle that an ended update left
// hidden is the installer's tidy-up.
TEST_F(Env, TidyUpPutsBackABundleLeftHiddenByAnEndedUpdate) {
  if (!overrides_built()) GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES";
  // A process that has ended, and one that still runs.
  pid_t ended = ended_process();
  pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{running};
  AppRecord record;
  record.bundle_name = "Example.app";
  auto hide = [&](const std::string& version, pid_t pid) {
    fs::path hidden = apps / (".Example.app.hub-old-" + std::to_string(pid));
    fs::rename(make_bundle(dir.path() / version, "Example.app", version), hidden);
    return hidden;
  };

  // The copy of a process that still runs is that process's to put back.
  fs::path in_use = hide("2.0", running);
  logs().take();
  EXPECT_FALSE(restore_interrupted_bundle(apps, "Example.app"));
  EXPECT_EQ(installed_version(record), std::nullopt);
  EXPECT_TRUE(fs::exists(in_use));
  EXPECT_TRUE(logs().take().empty());

  fs::path left = hide("1.0", ended);
  const auto before = tree_listing(apps);
  EXPECT_EQ(installed_version(record), std::nullopt);
  EXPECT_EQ(find_installed_app(record), std::nullopt);
  EXPECT_EQ(tree_listing(apps), before);  // the lookup changed nothing
  EXPECT_TRUE(restore_interrupted_bundle(apps, "Example.app"));
  EXPECT_EQ(installed_version(record), "1.0");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(in_use));
  auto entries = logs().take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, log::Level::Warn);
  EXPECT_EQ(entries[0].second,
            "restored " + (apps / "Example.app").string() + " left hidden by an interrupted install");
  EXPECT_EQ(find_installed_app(record), apps / "Example.app");
  EXPECT_TRUE(logs().take().empty());

  // This process's own copy, outside a replacement (one whose putting back
  // failed), comes back too.
  fs::remove_all(apps / "Example.app");
  hide("3.0", ::getpid());
  EXPECT_TRUE(restore_interrupted_bundle(apps, "Example.app"));
  EXPECT_EQ(installed_version(record), "3.0");
  EXPECT_EQ(logs().take().size(), 1u);
}

TEST_F(Env, MoveAsideRefusalKeepsTheInstalledApp) {
  fs::path v1 = make_bundle(dir.path() / "src1", "Example.app", "1.0");
  fs::path v2 = make_bundle(dir.path() / "src2", "Example.app", "2.0");
  ASSERT_TRUE(run_task(rt, replace_app_bundle(rt, v1, apps)).ok());
  // An immutable folder cannot be renamed, even by its owner.
  auto lock = run_child({"chattr", "+i", (apps / "Example.app").string()}, {}, 60s);
  if (lock.exit_code != 0) GTEST_SKIP() << "chattr +i unavailable here: " << lock.err;
  auto r = run_task(rt, replace_app_bundle(rt, v2, apps));
  run_child({"chattr", "-i", (apps / "Example.app").string()}, {}, 60s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot replace existing app (try quitting it): Operation not permitted");
  EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
  EXPECT_EQ(tree_listing(apps), tree_listing(dir.path() / "src1"));
}

TEST_F(Env, DittoExtractsOnlyInsideItsFolder) {
  fs::path out = dir.path() / "out";
  fs::path victim = dir.path() / "victim";
  fs::create_directories(victim);
  struct Case {
    const char* label;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"dotdot", {{"Example.app/", "", "", true}, {"../victim/evil", "x"}}},
      {"deep dotdot", {{"Example.app/../../victim/evil", "x"}}},
      {"absolute", {{(victim / "abs").string(), "x"}}},
      {"through a link", {{"Example.app/Contents/out", "", victim.string()}, {"Example.app/Contents/out/evil", "x"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    fs::create_directories(out);
    fs::path zip = dir.path() / "hostile.zip";
    write_raw_zip(zip, c.entries);
    auto r = run_child({tool("ditto").string(), "-x", "-k", zip.string(), out.string()}, {}, 60s);
    EXPECT_NE(r.exit_code, 0) << c.label;
    EXPECT_FALSE(r.err.empty()) << c.label;
    EXPECT_TRUE(fs::is_empty(victim)) << c.label;
  }
  // Not a zip at all.
  write_file(dir.path() / "plain.zip", "hello");
  auto r = run_child({tool("ditto").string(), "-x", "-k", (dir.path() / "plain.zip").string(), out.string()}, {}, 60s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("PKZip signature"), std::string::npos) << r.err;
  // Other forms are refused.
  const std::vector<std::vector<std::string>> refused = {
      {}, {"-x"}, {"-x", "-k", "a.zip"}, {"-V", "a", "b"}, {"a", "b", "c"}, {"-c", "-k", "a", "b"}};
  for (const auto& args : refused) {
    std::vector<std::string> argv{tool("ditto").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_child(argv, {}, 60s).exit_code, 1);
  }
}

namespace {
// A bundle whose names are not all ASCII, with an executable and a link.
fs::path non_ascii_bundle(const fs::path& parent) {
  fs::path b = parent / "Example.app";
  fs::create_directories(b / "Contents" / "MacOS");
  fs::create_directories(b / "Contents" / "Resources" / "fr.lproj" / "Préférences");
  write_file(b / "Contents" / "Info.plist", info_plist_xml("2.1.0"));
  write_file(b / "Contents" / "MacOS" / "Example", "#!/bin/sh\n");
  fs::permissions(b / "Contents" / "MacOS" / "Example", fs::perms(0755));
  write_file(b / "Contents" / "Resources" / "Café.txt", "café\n");
  write_file(b / "Contents" / "Resources" / "fr.lproj" / "Préférences" / "a.txt", "a\n");
  fs::create_symlink("Resources/Café.txt", b / "Contents" / "menu");
  return b;
}

// Runs `writer` (a shell command line taking $0 = the bundle's parent and
// $1 = the archive) and returns the archive's bytes.
std::string zip_made_by(const std::string& writer, const fs::path& parent, const fs::path& zip) {
  fs::remove(zip);
  auto r = run_child({"sh", "-c", writer, parent.string(), zip.string()}, {{"LC_ALL", "C.UTF-8"}}, 120s);
  if (r.exit_code != 0) throw std::runtime_error(writer + ": " + r.err + r.out);
  return read_file(zip);
}

// Offsets of the first local header and of the central directory's first entry.
size_t first_of(const std::string& zip, const char* signature, size_t from = 0) { return zip.find(signature, from); }
}  // namespace

// Every entry comes out under its stored name, whichever writer made the
// archive and whatever the locale; an archive whose central directory is
// missing or disagrees with its entries is refused, never read in part.
TEST_F(Env, DittoKeepsEveryNameAndReadsTheCentralDirectory) {
  const fs::path src = dir.path() / "src";
  const fs::path bundle = non_ascii_bundle(src);
  const std::string zip_writers = std::string(HUB_SOURCE_DIR) + "/tests/support/zip_writers.py";
  const fs::path zip = dir.path() / "made.zip";
  struct Writer {
    const char* label;
    std::string command;
  } writers[] = {
      {"bsdtar", "cd \"$0\" && bsdtar --format zip -cf \"$1\" Example.app"},
      {"7zz", "cd \"$0\" && 7zz a -tzip -snl \"$1\" Example.app >/dev/null"},
      {"Info-ZIP", "cd \"$0\" && zip -qry \"$1\" Example.app"},
      {"zipfile", "/usr/bin/python3 " + zip_writers + " utf8 \"$0/Example.app\" \"$1\""},
      {"Unicode Path field", "/usr/bin/python3 " + zip_writers + " unicode-path \"$0/Example.app\" \"$1\""},
  };
  const std::vector<std::string> expected = tree_listing(src);
  ASSERT_EQ(expected.size(), 11u);
  const fs::path out = dir.path() / "out";
  auto extract = [&](const std::string& bytes, const char* locale) {
    write_file(zip, bytes);
    fs::remove_all(out);
    fs::create_directories(out);
    return run_child({tool("ditto").string(), "-x", "-k", zip.string(), out.string()}, {{"LC_ALL", locale}}, 60s);
  };
  std::string good;
  for (const auto& w : writers) {
    const std::string bytes = zip_made_by(w.command, src, zip);
    if (good.empty()) good = bytes;
    for (const char* locale : {"C", "C.UTF-8"}) {
      auto r = extract(bytes, locale);
      EXPECT_EQ(r.exit_code, 0) << w.label << " " << locale << ": " << r.err;
      EXPECT_EQ(tree_listing(out), expected) << w.label << " " << locale;
      const fs::path exe = out / "Example.app" / "Contents" / "MacOS" / "Example";
      EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755)) << w.label << " " << locale;
      EXPECT_EQ(read_file(out / "Example.app" / "Contents" / "Resources" / "Café.txt"), "café\n") << w.label;
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(out / "Example.app" / "Contents" / "menu", ec), "Resources/Café.txt") << w.label;
    }
  }

  // Archives no honest writer makes, from the first writer's.
  std::string cut = good.substr(0, good.size() - 100);
  std::string renamed = good;
  renamed[first_of(renamed, "PK\3\4") + 30] = 'X';  // the first local header names another entry
  std::string resized = good;
  const size_t info = first_of(resized, "Info.plist");
  const size_t local = resized.rfind("PK\3\4", info);
  resized[local + 22] ^= 1;  // its uncompressed size
  std::string central_renamed = good;
  central_renamed[first_of(central_renamed, "PK\1\2") + 46] = 'X';
  struct Refused {
    const char* label;
    std::string bytes;
    const char* reason;
  } refused[] = {
      {"cut short", cut, "no central directory"},
      {"local name", renamed, "does not match"},
      {"central name", central_renamed, "does not match"},
      {"local size", resized, "size"},
  };
  for (const auto& c : refused) {
    for (const char* locale : {"C", "C.UTF-8"}) {
      auto r = extract(c.bytes, locale);
      EXPECT_EQ(r.exit_code, 1) << c.label << " " << locale;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.label << ": " << r.err;
    }
  }

  // A name stored without the UTF-8 flag and not valid UTF-8 comes out as its bytes.
  write_raw_zip(zip, {{"Example.app/", "", "", true}, {"Example.app/Caf\xe9.txt", "x"}});
  const std::string latin = read_file(zip);
  for (const char* locale : {"C", "C.UTF-8"}) {
    auto r = extract(latin, locale);
    EXPECT_EQ(r.exit_code, 0) << locale << ": " << r.err;
    EXPECT_TRUE(fs::exists(out / "Example.app" / "Caf\xe9.txt")) << locale;
  }
}

namespace {
// hdiutil attach of `image` at `mount`.
ChildResult attach_at(const fs::path& mount, const fs::path& image) {
  return run_child({tool("hdiutil").string(), "attach", "-nobrowse", "-noverify", "-plist", "-mountpoint",
                    mount.string(), image.string()},
                   {}, 120s);
}
}  // namespace

TEST_F(Env, FullDiskFailsTheUnpackingAndTheCopy) {
  SmallFileSystem small(dir.path() / "small", "1m");
  if (!small.mounted)
    GTEST_SKIP() << "the full-disk cases need a 1 MiB tmpfs, which only root may mount: " << small.error;
  fs::path v1 = make_bundle(dir.path() / "v1", "Example.app", "1.0");
  fs::path big = make_bundle(dir.path() / "big", "Example.app", "2.1.0");
  write_large_file(big / "Contents/Resources/data.bin", 4 << 20);
  fs::path zip = dir.path() / "big.zip";
  zip_folder(big, zip);

  fs::path out = small.at / "out";
  fs::create_directories(out);
  auto extracted = run_child({tool("ditto").string(), "-x", "-k", zip.string(), out.string()}, {}, 60s);
  EXPECT_EQ(extracted.exit_code, 1);
  EXPECT_NE(extracted.err.find("Example.app/Contents/Resources/data.bin: "), std::string::npos) << extracted.err;
  EXPECT_NE(extracted.err.find("No space left on device"), std::string::npos) << extracted.err;
  fs::remove_all(out);

  // Attaching a disk image fails the same way, names the cause in one line
  // and leaves the folder empty.
  fs::path iso = dir.path() / "big.iso";
  iso_of(big.parent_path(), iso);
  fs::path udif = dir.path() / "big.dmg";
  udif_of(big.parent_path(), udif, {"zlib", false, "Example", 2048});
  for (const auto& image : {iso, udif}) {
    fs::create_directories(out);
    auto attached = attach_at(out, image);
    EXPECT_EQ(attached.exit_code, 1) << image;
    EXPECT_EQ(attached.err, "hdiutil: attach failed - No space left on device\n") << image;
    EXPECT_TRUE(fs::is_empty(out)) << image;
    fs::remove_all(out);
  }

  // The copy into an applications folder on the full disk fails and the
  // installed copy stays, with no hidden copy left beside it.
  fs::path full_apps = small.at / "Applications";
  fs::create_directories(full_apps);
  ASSERT_TRUE(run_task(rt, replace_app_bundle(rt, v1, full_apps)).ok());
  auto before = tree_listing(full_apps);
  auto replaced = run_task(rt, replace_app_bundle(rt, big, full_apps));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().rfind("copy failed: ditto: ", 0), 0u) << replaced.error();
  EXPECT_NE(replaced.error().find("No space left on device"), std::string::npos) << replaced.error();
  EXPECT_EQ(bundle_version(full_apps / "Example.app"), "1.0");
  EXPECT_EQ(tree_listing(full_apps), before);
}

TEST_F(Env, HdiutilAttachesAndDetachesOnlyItsOwn) {
  fs::path content = dir.path() / "content";
  make_bundle(content, "Example.app", "3.0", true);
  fs::create_directory_symlink("/Applications", content / "Applications");
  fs::path image = dir.path() / "image.iso";
  iso_of(content, image);
  fs::path mount = dir.path() / "mnt";
  fs::create_directories(mount);
  auto attach = run_child({tool("hdiutil").string(), "attach", "-nobrowse", "-noverify", "-plist", "-mountpoint",
                           mount.string(), image.string()},
                          {}, 60s);
  ASSERT_EQ(attach.exit_code, 0) << attach.err;
  auto device = attached_device(attach.out);
  ASSERT_TRUE(device.has_value()) << attach.out;
  EXPECT_EQ(bundle_version(mount / "Example.app"), "3.0");
  // Links stay links, also those that resolve through another link.
  EXPECT_EQ(tree_listing(mount), tree_listing(content));
  fs::path framework = mount / "Example.app/Contents/Frameworks/Widget.framework";
  EXPECT_EQ(fs::read_symlink(framework / "Widget"), "Versions/Current/Widget");
  EXPECT_EQ(read_file(framework / "Widget"), "framework code\n");
  EXPECT_EQ(fs::read_symlink(mount / "Applications"), "/Applications");
  EXPECT_EQ(fs::status(mount / "Example.app/Contents/MacOS/Example").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // Only what attach made can be detached, known by what it is and not by
  // a name: a link to the mount folder is no mount point, and a leftover
  // link in the staging folder is removed without emptying what it names.
  const fs::path s = staging_dir();
  fs::create_directory_symlink(mount, s / ("mnt-" + std::to_string(ended_process()) + "-1-0"));
  fs::create_directory_symlink(mount, dir.path() / "link");
  EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", (dir.path() / "link").string()}, {}, 60s).exit_code, 1);
  remove_staging_leftovers_blocking(s);
  EXPECT_TRUE(fs::is_empty(s));
  EXPECT_EQ(tree_listing(mount), tree_listing(content));
  EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", home.string()}, {}, 60s).exit_code, 1);
  EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", "/dev/disk999999"}, {}, 60s).exit_code, 1);
  EXPECT_EQ(run_child({tool("hdiutil").string(), "eject", mount.string()}, {}, 60s).exit_code, 1);
  EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", *device}, {}, 60s).exit_code, 0);
  EXPECT_TRUE(fs::is_empty(mount));
  EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", *device}, {}, 60s).exit_code, 1);
  // With nothing attached, the stand-in keeps no folder of its own.
  EXPECT_FALSE(fs::exists(tmp / ("vantrel-hub-hdiutil-" + std::to_string(::getuid()))));

  // A file that is no disk image is refused, and the folder stays empty.
  fs::path zip = dir.path() / "not-an-image.dmg";
  zip_folder(content / "Example.app", zip);
  auto refused = run_child({tool("hdiutil").string(), "attach", "-nobrowse", "-noverify", "-plist", "-mountpoint",
                            mount.string(), zip.string()},
                           {}, 60s);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(fs::is_empty(mount));
}

TEST_F(Env, HdiutilAttachesUdifOfEveryChunkKind) {
  fs::path content = dir.path() / "content";
  make_bundle(content, "Example.app", "3.0", true);
  fs::create_directory_symlink("/Applications", content / "Applications");
  struct Case {
    Udif how;
    std::vector<std::string> chunks;  // kinds the image must hold
    int whole_for_7zz;                // 1: `7zz t` passes; 0: it fails on the uncompressed LZFSE blocks
                                      // alone; -1: either, as those blocks may lie where it never reads
  } cases[] = {
      {{"raw"}, {"raw"}, 1},
      {{"zero", false, "Example 3.0"}, {"raw", "zero", "ignore"}, 1},
      {{"zlib", false, "Example.app"}, {"zlib"}, 1},
      {{"bzip2"}, {"bzip2"}, 1},
      {{"lzvn"}, {"lzfse-lzvn"}, 1},
      {{"lzfse"}, {"lzfse-uncompressed", "lzfse-lzvn"}, 0},
      {{"zlib", true, "Vantrel Example"}, {"zlib"}, 1},
      {{"mixed", true}, {"raw", "zero", "ignore", "zlib", "bzip2", "lzfse-lzvn", "lzfse-uncompressed"}, -1},
      // The property list before the data fork, where the trailer may put it.
      {{"zlib", false, "Example", 2, true}, {"zlib"}, 1},
      {{"lzfse", false, "Example", 2, true}, {"lzfse-uncompressed", "lzfse-lzvn"}, 0},
      {{"mixed", true, "Example", 2, true}, {"zlib", "bzip2", "lzfse-lzvn", "lzfse-uncompressed"}, -1},
  };
  for (const auto& c : cases) {
    std::string label = c.how.kind + (c.how.gpt ? " in a partition map" : "") + ", volume " + c.how.volume +
                        (c.how.xml_first ? ", property list first" : "");
    fs::path image = dir.path() / "image.dmg";
    fs::remove(image);
    std::string counts = udif_of(content, image, c.how);
    for (const auto& kind : c.chunks) EXPECT_NE(counts.find(kind + "="), std::string::npos) << label << ": " << counts;
    auto checked = test_with_7zz(image);
    if (c.whole_for_7zz == 1) {
      EXPECT_EQ(checked.exit_code, 0) << label << ": " << checked.out << checked.err;
    } else if (c.whole_for_7zz == 0) {
      // "Data Error", or "Headers Error" when such a block holds the volume header.
      EXPECT_NE(checked.exit_code, 0) << label;
      EXPECT_NE((checked.out + checked.err).find(" Error"), std::string::npos) << label;
    }
    // dmg2img, which knows raw, zlib and bzip2 chunks, reads the volume back whole.
    if (!c.how.gpt && !c.how.xml_first && c.how.kind != "lzfse" && c.how.kind != "lzvn") {
      fs::path back = dir.path() / "back.hfs";
      auto r = run_child({"dmg2img", "-s", image.string(), back.string()}, {}, 60s);
      EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
      EXPECT_EQ(read_file(back), read_file(image.string() + ".hfs")) << label;
    }

    fs::path mount = dir.path() / "mnt";
    fs::remove_all(mount);
    fs::create_directories(mount);
    auto attached = attach_at(mount, image);
    ASSERT_EQ(attached.exit_code, 0) << label << ": " << attached.err;
    // The volume's root is the mount folder's root, links exactly as stored.
    EXPECT_EQ(tree_listing(mount), tree_listing(content)) << label;
    EXPECT_EQ(fs::read_symlink(mount / "Applications"), "/Applications") << label;
    fs::path framework = mount / "Example.app/Contents/Frameworks/Widget.framework";
    EXPECT_EQ(fs::read_symlink(framework / "Widget"), "Versions/Current/Widget") << label;
    EXPECT_EQ(fs::read_symlink(framework / "Versions/Current"), "A") << label;
    EXPECT_EQ(read_file(framework / "Widget"), "framework code\n") << label;
    EXPECT_EQ(bundle_version(mount / "Example.app"), "3.0") << label;
    EXPECT_EQ(fs::status(mount / "Example.app/Contents/MacOS/Example").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << label;
    auto device = attached_device(attached.out);
    ASSERT_TRUE(device.has_value()) << label;
    EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", *device}, {}, 60s).exit_code, 0) << label;
    EXPECT_TRUE(fs::is_empty(mount)) << label;
  }
}

// A real attach shows the volume's links as they are stored; the stand-in
// makes them only after 7zz is done, so none is followed or written
// through, whatever it points at.
TEST_F(Env, HdiutilKeepsLinksAsStoredAndFollowsNone) {
  fs::path victim = dir.path() / "victim";
  fs::create_directories(victim);
  write_file(victim / "secret", "kept");
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // in Example.app/Contents: name, target
  } cases[] = {
      {"relative", {{"out", "../../../victim"}}},
      // Short: 7zz makes a long absolute target (a long temporary folder's)
      // an empty file, and the image would hold no link at all.
      {"absolute", {{"out", "/tmp"}}},
      {"through another link", {{"up", ".."}, {"zz", "up/../../victim"}}},
      {"loop", {{"a", "b"}, {"b", "a"}}},
  };
  for (const auto& c : cases) {
    for (bool hfs : {false, true}) {
      std::string label = std::string(c.label) + (hfs ? " (HFS+ in UDIF)" : " (ISO 9660)");
      fs::path content = dir.path() / "hostile";
      fs::remove_all(content);
      make_bundle(content, "Example.app", "3.0");
      for (const auto& [name, target] : c.links) fs::create_symlink(target, content / "Example.app/Contents" / name);
      fs::create_symlink("../../../victim", content / "escape");
      fs::path image = dir.path() / "hostile.img";
      fs::remove(image);
      if (hfs) udif_of(content, image);
      else iso_of(content, image);
      fs::path mount = dir.path() / "mnt";
      fs::remove_all(mount);
      fs::create_directories(mount);
      auto around = tree_listing(dir.path());
      auto r = attach_at(mount, image);
      ASSERT_EQ(r.exit_code, 0) << label << ": " << r.err;
      EXPECT_EQ(tree_listing(mount), tree_listing(content)) << label;
      // ISO 9660 keeps a link as its components, which read back as "../" for "..".
      for (const auto& [name, target] : c.links)
        EXPECT_EQ(fs::read_symlink(mount / "Example.app/Contents" / name).lexically_normal(),
                  fs::path(target).lexically_normal())
            << label;
      EXPECT_EQ(fs::read_symlink(mount / "escape"), "../../../victim") << label;
      EXPECT_EQ(tree_listing(victim), std::vector<std::string>{"secret"}) << label;
      EXPECT_EQ(read_file(victim / "secret"), "kept") << label;
      // Nothing was written beside the mount folder but the stand-in's own
      // record of what is attached and the test's log of the tools' runs.
      auto now = tree_listing(dir.path());
      auto beside = [](const std::string& p) {
        return p.rfind("mnt/", 0) == 0 || p.rfind("tmp/", 0) == 0 || p == "tools.log";
      };
      std::erase_if(now, beside);
      std::erase_if(around, beside);
      EXPECT_EQ(now, around) << label;
      EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", mount.string()}, {}, 60s).exit_code, 0) << label;
      EXPECT_EQ(tree_listing(victim), std::vector<std::string>{"secret"}) << label;
    }
  }
}

// A volume holds any name but "/" and NUL: a folder's custom icon is the
// file "Icon\r", and line feeds, wildcards and leading dashes are names too.
TEST_F(Env, HdiutilKeepsEveryNameAsStored) {
  fs::path content = dir.path() / "named";
  make_bundle(content, "Example.app", "3.0", true);
  fs::create_directory_symlink("/Applications", content / "Applications");
  const std::vector<std::string> names = {"Icon\r",  "two\nlines",  "end\n", "\r\n",   "tab\there", "-rf",
                                          "a*b?[c]", "back\\slash", " lead", "trail ", "two_lines", "two:lines"};
  for (const auto& name : names) write_file(content / name, "file " + name);
  fs::create_directories(content / "line\nfolder" / "in\nside");
  write_file(content / "line\nfolder" / "in\nside" / "Icon\r", "deep");
  fs::create_symlink("line\nfolder", content / "link\nto folder");
  fs::create_symlink("/line\nabsolute", content / "Example.app/Contents/absolute\r");
  for (bool hfs : {true, false}) {
    std::string label = hfs ? "HFS+ in UDIF" : "ISO 9660";
    fs::path image = dir.path() / (hfs ? "named.dmg" : "named.iso");
    if (hfs) udif_of(content, image);
    else iso_of(content, image);
    fs::path mount = dir.path() / "mnt";
    fs::remove_all(mount);
    fs::create_directories(mount);
    auto r = attach_at(mount, image);
    ASSERT_EQ(r.exit_code, 0) << label << ": " << r.err;
    EXPECT_EQ(tree_listing(mount), tree_listing(content)) << label;
    for (const auto& name : names) EXPECT_EQ(read_file(mount / name), "file " + name) << label;
    EXPECT_EQ(read_file(mount / "line\nfolder" / "in\nside" / "Icon\r"), "deep") << label;
    EXPECT_EQ(fs::read_symlink(mount / "link\nto folder"), "line\nfolder") << label;
    EXPECT_EQ(fs::read_symlink(mount / "Example.app/Contents/absolute\r"), "/line\nabsolute") << label;
    EXPECT_EQ(fs::read_symlink(mount / "Applications"), "/Applications") << label;
    EXPECT_EQ(run_child({tool("hdiutil").string(), "detach", mount.string()}, {}, 60s).exit_code, 0) << label;
    EXPECT_TRUE(fs::is_empty(mount)) << label;
  }
}

// 7zz reads "*" and "?" in an archive's name as wildcards and "*" in its
// output folder as the archive's name; the stand-in hands it no path of
// the caller's, so a temporary folder, a mount folder or an image named
// with them is where it works, and nothing lands beside them.
TEST_F(Env, HdiutilTakesEveryPathLiterally) {
  fs::path odd = dir.path() / "t*m?p[x]";
  fs::create_directories(odd);
  fs::path content = dir.path() / "content";
  make_bundle(content, "Example.app", "3.0", true);
  fs::path decoy_content = dir.path() / "decoy";
  make_bundle(decoy_content, "Example.app", "0.1");
  for (bool hfs : {true, false}) {
    std::string label = hfs ? "HFS+ in UDIF" : "ISO 9660";
    fs::path image = odd / (hfs ? "Ex*[a]?.dmg" : "Ex*[a]?.iso");
    fs::path decoy = odd / (hfs ? "Exxa1.dmg" : "Exxa1.iso");  // what the wildcards would take
    fs::remove(image);
    fs::remove(decoy);
    if (hfs) {
      udif_of(content, image);
      udif_of(decoy_content, decoy);
    } else {
      iso_of(content, image);
      iso_of(decoy_content, decoy);
    }
    fs::path mount = odd / "mnt-*";
    fs::create_directories(mount);
    auto around = tree_listing(dir.path());
    auto r = run_child({tool("hdiutil").string(), "attach", "-nobrowse", "-noverify", "-plist", "-mountpoint",
                        mount.string(), image.string()},
                       {{"TMPDIR", odd.string()}}, 120s);
    ASSERT_EQ(r.exit_code, 0) << label << ": " << r.err;
    EXPECT_EQ(bundle_version(mount / "Example.app"), "3.0") << label;
    EXPECT_EQ(tree_listing(mount), tree_listing(content)) << label;
    // Nothing beside the mount folder but the record of what is attached.
    auto now = tree_listing(dir.path());
    const std::string mount_rel = mount.lexically_relative(dir.path()).string();
    auto beside = [&](const std::string& p) {
      return p.rfind(mount_rel + "/", 0) == 0 || p.find("vantrel-hub-hdiutil-") != std::string::npos ||
             p == "tools.log";
    };
    std::erase_if(now, beside);
    std::erase_if(around, beside);
    EXPECT_EQ(now, around) << label;
    EXPECT_EQ(
        run_child({tool("hdiutil").string(), "detach", mount.string()}, {{"TMPDIR", odd.string()}}, 60s).exit_code, 0)
        << label;
    EXPECT_TRUE(fs::is_empty(mount)) << label;
  }
}

// What the stand-in starts ends with it: a 7zz that never finishes is gone
// once the stand-in is killed.
TEST_F(Env, HdiutilChildEndsWithIt) {
  fs::path bin = dir.path() / "slow-bin";
  fs::create_directories(bin);
  fs::path pid_file = dir.path() / "7zz.pid";
  write_file(bin / "7zz", "#!/bin/sh\necho $$ > \"$SLOW_7ZZ_PID\"\nexec sleep 600\n");
  fs::permissions(bin / "7zz", fs::perms(0755));
  fs::path content = dir.path() / "content";
  make_bundle(content, "Example.app", "3.0");
  fs::path image = dir.path() / "image.iso";
  iso_of(content, image);
  fs::path mount = dir.path() / "mnt";
  fs::create_directories(mount);
  const char* path = std::getenv("PATH");
  Process hdiutil(
      {tool("hdiutil").string(), "attach", "-nobrowse", "-noverify", "-plist", "-mountpoint", mount.string(),
       image.string()},
      {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"SLOW_7ZZ_PID", pid_file.string()}});
  ASSERT_TRUE(hdiutil.started());
  pid_t child = 0;
  ASSERT_TRUE(wait_until([&] {
    std::string text = fs::exists(pid_file) ? read_file(pid_file) : "";
    if (text.empty() || text.back() != '\n') return false;
    child = static_cast<pid_t>(std::stol(text));
    return true;
  }));
  hdiutil.signal(SIGKILL);
  ASSERT_TRUE(hdiutil.wait(60s).has_value());
  // Gone, or a zombie left to whoever adopted it.
  auto ended = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  };
  EXPECT_TRUE(wait_until(ended)) << "7zz " << child << " outlived the stand-in";
  if (!ended()) ::kill(child, SIGKILL);
}

TEST_F(Env, StandInsForSystemQueries) {
  auto v = run_child({tool("sw_vers").string(), "-productVersion"}, {}, 60s);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_FALSE(v.out.empty());
  auto n = run_child({tool("scutil").string(), "--get", "ComputerName"}, {}, 60s);
  EXPECT_EQ(n.exit_code, 0);
  EXPECT_FALSE(n.out.empty());
  EXPECT_EQ(run_child({tool("sw_vers").string()}, {}, 60s).exit_code, 1);
  EXPECT_EQ(run_child({tool("scutil").string(), "--get", "HostName"}, {}, 60s).exit_code, 1);
}

namespace {
struct Downloads : Env {
  TestServer server;
  HttpClientHandle client = HttpClient::create(HttpClient::default_settings()).value();
  std::mutex mutex;
  std::vector<float> reports;

  ProgressReport recorder() {
    return [this](float f) {
      std::lock_guard lock(mutex);
      reports.push_back(f);
    };
  }
  Result<fs::path> fetch(const std::string& path, DownloadVariant variant) {
    reports.clear();
    return run_task(rt, download_with_progress(client, server.url(path), variant, recorder()));
  }
};
}  // namespace

TEST_F(Downloads, ReportsProgressAndWritesTheFile) {
  std::string body(300000, 'a');
  server.serve("/rel/App.zip", body);
  server.server().Get("/chunked.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t offset, httplib::DataSink& sink) {
      if (offset < 200000) return sink.write(std::string(50000, 'b').data(), 50000);
      sink.done();
      return true;
    });
  });
  server.serve("/empty.zip", "");
  server.start();

  auto r = fetch("/rel/App.zip?sig=1", DownloadVariant::Release);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), staging_dir() / "App.zip");
  EXPECT_EQ(read_file(r.value()), body);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), 0.0f);
  EXPECT_EQ(reports.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

  r = fetch("/chunked.zip", DownloadVariant::Release);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs::file_size(r.value()), 200000u);
  EXPECT_EQ(reports, (std::vector<float>{0.0f, 1.0f}));

  r = fetch("/empty.zip", DownloadVariant::Release);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs::file_size(r.value()), 0u);
  EXPECT_EQ(reports, (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(Downloads, FailuresNameTheirCause) {
  server.server().Get("/cut.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/zip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(std::string(1000, 'c').data(), 1000);
      return false;  // the connection drops
    });
  });
  server.serve("/dl/", "index");
  const std::string large(3u << 20, 'b');
  server.server().Get("/odd/App.zip", [&large](const httplib::Request&, httplib::Response& res) {
    res.status = 300;
    res.set_content(large, "application/zip");
  });
  server.start();
  auto missing = fetch("/gone/App.zip", DownloadVariant::Release);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "download failed: HTTP status client error (404 Not Found) for url (" + server.url("/gone/App.zip") + ")");
  EXPECT_FALSE(fs::exists(staging_dir() / "App.zip"));
  EXPECT_TRUE(reports.empty());

  auto cut = fetch("/cut.zip", DownloadVariant::Release);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("download interrupted: ", 0), 0u) << cut.error();
  EXPECT_TRUE(fs::exists(staging_dir() / "cut.zip"));  // the partial file stays for the caller

  auto refused = run_task(rt, download_with_progress(client, "http://127.0.0.1:1/x.zip", DownloadVariant::Release, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("download failed: error sending request for url (", 0), 0u) << refused.error();

  // A status that is no error and no success still brings the whole body.
  auto odd = fetch("/odd/App.zip", DownloadVariant::Release);
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(fs::file_size(odd.value()), large.size());
  EXPECT_EQ(read_file(odd.value()), large);

  auto nameless = fetch("/dl/?x=1", DownloadVariant::Release);
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().rfind("cannot create temp file: ", 0), 0u) << nameless.error();
}

TEST_F(Downloads, PlugInGoesToDownloadsAndAFailedAgainKeepsTheCopy) {
  std::string good(120000, 'p');
  server.serve("/files/Plug In.zip", good);
  server.server().Get("/again/Plug In.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/zip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("broken", 6);
      return false;
    });
  });
  server.start();
  EXPECT_FALSE(fs::exists(home / "Downloads"));
  // The name is used as it stands in the URL, without decoding.
  auto r = fetch("/files/Plug%20In.zip", DownloadVariant::PlugIn);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), home / "Downloads" / "Plug%20In.zip");
  EXPECT_EQ(read_file(r.value()), good);
  EXPECT_EQ(reports.back(), 1.0f);

  auto again = fetch("/again/Plug%20In.zip", DownloadVariant::PlugIn);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("download interrupted: ", 0), 0u) << again.error();
  EXPECT_EQ(read_file(home / "Downloads" / "Plug%20In.zip"), good);
  EXPECT_EQ(tree_listing(home / "Downloads"), std::vector<std::string>{"Plug%20In.zip"});

  auto missing = fetch("/files/Other.zip", DownloadVariant::PlugIn);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("download failed: HTTP status client error (404 Not Found)", 0), 0u);
  EXPECT_EQ(tree_listing(home / "Downloads"), std::vector<std::string>{"Plug%20In.zip"});

  // A second download replaces the first under the same name.
  ASSERT_TRUE(fetch("/files/Plug%20In.zip", DownloadVariant::PlugIn).ok());
  EXPECT_EQ(tree_listing(home / "Downloads"), std::vector<std::string>{"Plug%20In.zip"});
}

TEST_F(Env, ReleaseCheckFollowsTheLatestBody) {
  SigningKey key;
  std::string good(3 << 20, '\0');
  randombytes_buf(good.data(), good.size());
  std::string bad = good;
  bad[5] ^= 1;
  const std::string sig = key.sign(good);
  struct Case {
    const char* label;
    std::vector<const std::string*> bodies;  // each begun in a file of its own, the last one counts
    bool ok;
  } cases[] = {
      {"one body", {&good}, true},
      {"a tampered body", {&bad}, false},
      {"started again after a bad body", {&bad, &good}, true},
      {"started again with a bad body", {&good, &bad}, false},
  };
  for (const auto& c : cases) {
    ReleaseCheck check(sig, key.public_key());
    fs::path last;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      last = dir.path() / ("body-" + std::to_string(i));
      int fd = open_with(last, *c.bodies[i]);
      ASSERT_GE(fd, 0);
      check.on_file(fd);
      ::close(fd);  // the check holds its own descriptor
      for (size_t end = 0; end < c.bodies[i]->size();) {
        end = std::min(c.bodies[i]->size(), end + 16384);
        check.on_written(end);
      }
    }
    auto r = check.finish();
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    EXPECT_EQ(r.value(), c.ok) << c.label;
    EXPECT_TRUE(check.names_checked_file(last)) << c.label;
  }
}

TEST_F(Downloads, ReleaseIsCheckedAsItArrivesAndOnlyThatFileCounts) {
  SigningKey key;
  std::string body(5 << 20, '\0');
  randombytes_buf(body.data(), body.size());
  std::string tampered = body;
  tampered[body.size() - 3] ^= 4;
  server.serve("/rel/App.zip", body);
  server.serve("/bad/App.zip", tampered);
  server.start();
  const std::string sig = key.sign(body);
  auto download = [&](const std::string& path) {
    auto check = std::make_shared<ReleaseCheck>(sig, key.public_key());
    auto file = run_task(rt, download_with_progress(client, server.url(path), DownloadVariant::Release, {}, check));
    EXPECT_TRUE(file.ok()) << file.error();
    return check;
  };
  fs::path file = staging_dir() / "App.zip";

  auto bad = download("/bad/App.zip");
  EXPECT_FALSE(bad->finish().value());
  // A later download of the same name is a new file: the earlier check's
  // file is not written to, and its path no longer names it.
  auto good = download("/rel/App.zip");
  EXPECT_FALSE(bad->names_checked_file(file));
  EXPECT_TRUE(good->names_checked_file(file));
  EXPECT_TRUE(good->finish().value());
  EXPECT_TRUE(good->names_checked_file(file));
  EXPECT_EQ(read_file(file), body);

  // Bytes added after the check, or another file renamed onto the path, are not the checked file.
  good = download("/rel/App.zip");
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "x";
  }
  EXPECT_FALSE(good->finish().value());
  EXPECT_FALSE(good->names_checked_file(file));
  good = download("/rel/App.zip");
  ASSERT_TRUE(good->finish().value());
  write_file(dir.path() / "other.zip", body);
  fs::rename(dir.path() / "other.zip", file);
  EXPECT_FALSE(good->names_checked_file(file));
}

TEST_F(Env, UnpackingStopsWhenThePathNoLongerNamesTheCheckedFile) {
  if (!overrides_built()) GTEST_SKIP() << "installs into the test's own applications folder";
  fs::path bundle = make_bundle(dir.path() / "src", "Example.app", "1.0");
  fs::path zip = staging_dir() / "Example.zip";
  zip_folder(bundle, zip);
  FeedEntry release;
  AppRecord record;
  record.name = "Example";
  // The answer of each ask in turn: before the tool opens the file, and once it has it.
  for (auto answers : {std::vector<bool>{false}, std::vector<bool>{true, false}}) {
    fs::remove(tool_log);
    size_t asked = 0;
    CheckedFile checked = [&] { return asked < answers.size() && answers[asked++]; };
    auto r = run_task(rt, install_downloaded(rt, zip, release, record, checked));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), tampered_release_text);
    EXPECT_EQ(asked, answers.size());
    EXPECT_TRUE(fs::is_empty(apps));
    EXPECT_EQ(tree_listing(staging_dir()), std::vector<std::string>{"Example.zip"});
    EXPECT_EQ(tool_lines().size(), answers.size() - 1);  // ditto ran only when the first answer was yes
  }
  CheckedFile always = [] { return true; };
  ASSERT_TRUE(run_task(rt, install_downloaded(rt, zip, release, record, always)).ok());
  EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
}

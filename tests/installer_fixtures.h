#pragma once
// Fixtures for the installer tests: bundles, zip archives, disk images,
// signing keys, and running a task to its end.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/mount.h>

#include <asio/co_spawn.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "process.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "temp_dir.h"

namespace hub::test {

namespace fs = std::filesystem;

inline fs::path tool(const std::string& name) { return fs::path(program_path()).parent_path() / "macos-tools" / name; }

// Points the program at the stand-in tools, which log to `tool_log` and
// `open_log`, and leads the search path with `bin`, holding programs named
// `idle` that do nothing, so nothing reaches this machine's desktop.
inline void use_stand_in_tools(SavedEnv& env, const fs::path& bin, const fs::path& tool_log, const fs::path& open_log,
                               std::initializer_list<const char*> idle) {
  env.set("VANTREL_HUB_TOOLS_DIR", tool("").string());
  env.set("VANTREL_HUB_TOOL_LOG", tool_log.string());
  env.set("VANTREL_HUB_OPEN_LOG", open_log.string());
  fs::create_directories(bin);
  for (const char* name : idle) {
    write_file(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms(0755));
  }
  const char* path = std::getenv("PATH");
  env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

template <class T>
T run_task(TaskRuntime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    p.set_value(std::move(value));
  });
  return f.get();
}

inline void run_task(TaskRuntime& rt, Task<void> task) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    p.set_value();
  });
  f.get();
}

inline std::string info_plist_xml(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>Example</string>"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string></dict></plist>\n";
}

// <parent>/<name>: Contents/Info.plist (XML, or binary through plistutil),
// an executable, a relative symbolic link, and a framework laid out as on
// macOS, whose links resolve through another link
// (Widget.framework/Widget -> Versions/Current/Widget, Versions/Current -> A).
// "Widget" sorts after "Versions", so an unpacker that goes in name order
// meets the link to the link after the link itself.
inline fs::path make_bundle(const fs::path& parent, const std::string& name, const std::string& version,
                            bool binary_plist = false) {
  fs::path b = parent / name;
  fs::create_directories(b / "Contents" / "MacOS");
  fs::path plist = b / "Contents" / "Info.plist";
  write_file(plist, info_plist_xml(version));
  if (binary_plist) {
    fs::path xml = parent / (name + ".xml");
    fs::rename(plist, xml);
    auto r =
        run_child({"plistutil", "-i", xml.string(), "-o", plist.string(), "-f", "bin"}, {}, std::chrono::seconds(60));
    fs::remove(xml);
    if (r.exit_code != 0) throw std::runtime_error("plistutil failed: " + r.err);
  }
  write_file(b / "Contents" / "MacOS" / "Example", "#!/bin/sh\necho example\n");
  fs::permissions(b / "Contents" / "MacOS" / "Example", fs::perms(0755));
  fs::create_symlink("MacOS/Example", b / "Contents" / "current");
  fs::path framework = b / "Contents" / "Frameworks" / "Widget.framework";
  fs::create_directories(framework / "Versions" / "A" / "Resources");
  write_file(framework / "Versions" / "A" / "Widget", "framework code\n");
  write_file(framework / "Versions" / "A" / "Resources" / "Info.plist", info_plist_xml(version));
  fs::create_directory_symlink("A", framework / "Versions" / "Current");
  fs::create_symlink("Versions/Current/Widget", framework / "Widget");
  fs::create_directory_symlink("Versions/Current/Resources", framework / "Resources");
  return b;
}

// A tmpfs of `size` (mount's notation, "1m") over the folder `at`, for the
// cases of a full disk; unmounted again at the end. Mounting needs root:
// `error` says why when it did not happen.
struct SmallFileSystem {
  fs::path at;
  bool mounted = false;
  std::string error;
  SmallFileSystem(fs::path folder, const std::string& size) : at(std::move(folder)) {
    fs::create_directories(at);
    std::string options = "size=" + size + ",mode=0700";
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted) error = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

// A file of `size` bytes that compresses to almost nothing.
inline void write_large_file(const fs::path& p, size_t size) {
  fs::create_directories(p.parent_path());
  write_file(p, std::string(size, 'v'));
}

// A zip of `folder` (the folder itself as the top entry), made by the ditto stand-in.
inline void zip_folder(const fs::path& folder, const fs::path& zip) {
  auto r =
      run_child({tool("ditto").string(), "-c", "-k", "--sequesterRsrc", "--keepParent", folder.string(), zip.string()},
                {}, std::chrono::seconds(60));
  if (r.exit_code != 0) throw std::runtime_error("ditto -c failed: " + r.err);
}

// An ISO image whose top level holds the contents of `folder`.
inline void iso_of(const fs::path& folder, const fs::path& image) {
  auto r = run_child({"genisoimage", "-quiet", "-R", "-V", "EXAMPLE", "-o", image.string(), folder.string()}, {},
                     std::chrono::seconds(60));
  if (r.exit_code != 0) throw std::runtime_error("genisoimage failed: " + r.err);
}

// A disk image as releases ship them, written by scripts/udif.py: an HFS+
// volume named `volume` holding the contents of `folder`, as UDIF with
// chunks of `kind` ("raw", "zero", "zlib", "bzip2", "lzfse", "lzvn",
// "mixed"), in a GUID partition map when `gpt`, the property list before
// the data fork when `xml_first`. The volume stays beside it as
// <image>.hfs. Returns the chunk counts ("zlib=12 ignore=3").
struct Udif {
  std::string kind = "zlib";
  bool gpt = false;
  std::string volume = "Example";
  int chunk_sectors = 2;  // small chunks, so that every image has many, some of them all zeros
  bool xml_first = false;
  std::string chunk_mix = "";  // sectors per chunk taken in turn ("1,2048,8"), in place of chunk_sectors
};
inline std::string udif_of(const fs::path& folder, const fs::path& image, const Udif& how = {}) {
  const std::string script = std::string(HUB_SOURCE_DIR) + "/scripts/udif.py";
  const std::string volume = image.string() + ".hfs";
  auto made = run_child({"/usr/bin/python3", script, "volume", folder.string(), volume, how.volume}, {},
                        std::chrono::seconds(120));
  if (made.exit_code != 0) throw std::runtime_error("udif.py volume failed: " + made.err);
  std::vector<std::string> args{"/usr/bin/python3",
                                script,
                                "image",
                                volume,
                                image.string(),
                                "--kind",
                                how.kind,
                                "--chunk-sectors",
                                how.chunk_mix.empty() ? std::to_string(how.chunk_sectors) : how.chunk_mix};
  if (how.gpt) args.push_back("--gpt");
  if (how.xml_first) args.push_back("--xml-first");
  auto wrapped = run_child(args, {}, std::chrono::seconds(120));
  if (wrapped.exit_code != 0) throw std::runtime_error("udif.py image failed: " + wrapped.err);
  return wrapped.out;
}

// What `7zz t` says of an image: its exit status and both outputs.
inline ChildResult test_with_7zz(const fs::path& image) {
  return run_child({"7zz", "t", "-bd", image.string()}, {}, std::chrono::seconds(120));
}

// The data fork's length, from the UDIF trailer.
inline uint64_t udif_data_fork_length(const std::string& image) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | static_cast<unsigned char>(image[image.size() - 512 + 32 + i]);
  return n;
}

// A zip written entry by entry, for archives no honest tool would make.
struct RawEntry {
  RawEntry(std::string n, std::string d = "", std::string link = "", bool dir = false)
      : name(std::move(n)), data(std::move(d)), symlink(std::move(link)), folder(dir) {}
  std::string name;
  std::string data;
  std::string symlink;  // when set, the entry is a link to this target
  bool folder = false;
};

inline void write_raw_zip(const fs::path& zip, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, zip.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline std::string base64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk, sk);
  }
  std::string public_key() const { return base64(pk, sizeof pk); }
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return base64(sig, sizeof sig);
  }
};

// Every entry below `root`, relative, sorted (for "nothing changed" checks).
// Links are entries of their own, never followed.
inline std::vector<std::string> tree_listing(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace hub::test

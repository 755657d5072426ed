// ditto stand-in. Three forms, everything else is refused:
//   ditto -x -k ARCHIVE FOLDER     extract a zip archive into an existing folder
//   ditto SOURCE DESTINATION       copy a folder tree (links stay links, modes kept)
//   ditto -c -k --sequesterRsrc --keepParent FOLDER ARCHIVE
//                                  zip a folder with the folder itself as top entry
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool_log.h"

namespace {

// Every error path ends here: the message goes to standard error after the tool's name, and the
// returned 1 becomes the exit status.
int fail(const std::string& message) {
  std::fprintf(stderr, "ditto: %s\n", message.c_str());
  return 1;
}

// Must be called straight after the failing call, before anything else can change errno.
std::string err_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// libarchive's text for the last failure, with the system's reason when it
// left it out ("Write failed" says nothing of a full disk).
std::string archive_text(archive* a, const char* fallback) {
  std::string text = archive_error_string(a) ? archive_error_string(a) : fallback;
  int e = archive_errno(a);
  // e > 0 keeps an unset errno from adding a meaningless reason. The find check keeps a reason
  // that is already in the text from appearing twice.
  if (e > 0) {
    std::string reason = std::strerror(e);
    if (text.find(reason) == std::string::npos) text += ": " + reason;
  }
  return text;
}

// Set-id bits never survive a copy or an extraction.
mode_t safe_mode(mode_t mode) { return mode & 01777; }

// The first four bytes must be a local file header signature (an archive with entries) or an
// end-of-central-directory signature (an empty archive). A file shorter than four bytes fails with
// the same message.
bool has_zip_signature(const char* path, std::string& why) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = err_text(path);
    return false;
  }
  unsigned char head[4] = {0};
  ssize_t n = ::read(fd, head, 4);
  ::close(fd);
  bool ok =
      n == 4 && head[0] == 'P' && head[1] == 'K' && ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
  if (!ok) why = std::string("Couldn't read PKZip signature of ") + path;
  return ok;
}

// Little-endian field readers for the zip records; the pointer needs 2, 4 or 8 readable bytes.
uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Reads exactly n bytes at offset at, retrying short reads and EINTR. End of file before n bytes
// and a read error both return false.
bool read_at(int fd, std::string& into, size_t n, uint64_t at) {
  into.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, into.data() + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The reader takes each entry's name from its local header. Every entry of
// the central directory must have its local header where the directory says,
// under the same name, or the archive holds two different tables of contents.
bool local_headers_match(const char* archive_path, std::string& why) {
  int fd = ::open(archive_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = err_text(archive_path);
    return false;
  }
  // Closes the descriptor on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = err_text(archive_path);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string damaged = std::string(archive_path) + ": the central directory does not match the entries";
  std::string tail;
  // The end record is 22 bytes plus a comment of at most 0xFFFF bytes, so it lies within the last
  // 65,557 bytes; a smaller file is read whole.
  const uint64_t tail_size = std::min<uint64_t>(size, 22 + 0xFFFF);
  if (!read_at(fd, tail, tail_size, size - tail_size)) {
    why = err_text(archive_path);
    return false;
  }
  size_t end = std::string::npos;
  // Scans backwards from the last place a 22-byte record fits, and accepts a signature only when
  // its comment length (offset 20) ends the record exactly at the end of the file. For a 100-byte
  // tail the first candidate is index 78. A tail under 22 bytes finds nothing.
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    auto* p = reinterpret_cast<const unsigned char*>(tail.data() + i);
    if (std::memcmp(p, "PK\5\6", 4) == 0 && i + 22 + le16(p + 20) == tail.size()) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) {
    why = std::string(archive_path) + ": no central directory (the archive is cut short or damaged)";
    return false;
  }
  auto* eocd = reinterpret_cast<const unsigned char*>(tail.data() + end);
  // The entry count is at offset 10, the directory size at 12 and the directory offset at 16.
  uint64_t count = le16(eocd + 10), dir_size = le32(eocd + 12), dir_offset = le32(eocd + 16);
  // A field at its all-ones maximum means the real value is in the zip64 records. A 20-byte
  // locator sits just before this record and points to the zip64 end record, which holds the
  // 64-bit count, size and offset at 32, 40 and 48.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    // The tail began at size - tail_size, so this is the record's absolute position.
    const uint64_t eocd_at = size - tail_size + end;
    std::string locator, record;
    if (eocd_at < 20 || !read_at(fd, locator, 20, eocd_at - 20) || locator.compare(0, 4, "PK\6\7") != 0) {
      why = damaged;
      return false;
    }
    const uint64_t record_at = le64(reinterpret_cast<const unsigned char*>(locator.data()) + 8);
    if (!read_at(fd, record, 56, record_at) || record.compare(0, 4, "PK\6\6") != 0) {
      why = damaged;
      return false;
    }
    auto* r = reinterpret_cast<const unsigned char*>(record.data());
    count = le64(r + 32);
    dir_size = le64(r + 40);
    dir_offset = le64(r + 48);
  }
  std::string dir;
  // Written as dir_offset > size - dir_size so the sum cannot overflow. With size 1000 and
  // dir_size 200, offsets up to 800 pass.
  if (dir_size > size || dir_offset > size - dir_size || !read_at(fd, dir, static_cast<size_t>(dir_size), dir_offset)) {
    why = damaged;
    return false;
  }
  size_t at = 0;
  // Each central entry is 46 fixed bytes followed by its name, extra field and comment. Every read
  // is bounded by the directory, so a count larger than the entries present fails as damaged.
  for (uint64_t n = 0; n < count; ++n) {
    auto* c = reinterpret_cast<const unsigned char*>(dir.data() + at);
    if (at + 46 > dir.size() || std::memcmp(c, "PK\1\2", 4) != 0) {
      why = damaged;
      return false;
    }
    const size_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
    if (at + 46 + name_len + extra_len + comment_len > dir.size()) {
      why = damaged;
      return false;
    }
    const std::string name = dir.substr(at + 46, name_len);
    uint64_t offset = le32(c + 42);
    // offset starts at UINT64_MAX, so a missing zip64 field (id 1) fails the offset >= size check
    // below.
    if (offset == 0xFFFFFFFF) {
      // The zip64 field holds the sizes that overflowed, then the offset.
      const unsigned char* x = c + 46 + name_len;
      const unsigned char* x_end = x + extra_len;
      offset = UINT64_MAX;
      while (x + 4 <= x_end) {
        const size_t id = le16(x), len = le16(x + 2);
        if (x + 4 + len > x_end) break;
        if (id == 1) {
          // If both sizes overflowed, skip is 16 and the offset is read from bytes 16 to 23 of the
          // field's data.
          size_t skip = (le32(c + 24) == 0xFFFFFFFF ? 8 : 0) + (le32(c + 20) == 0xFFFFFFFF ? 8 : 0);
          if (skip + 8 <= len) offset = le64(x + 4 + skip);
        }
        x += 4 + len;
      }
    }
    std::string local;
    // The local header is 30 bytes with the name length at offset 26, and the name follows right
    // after it. Both the length and the bytes must equal the central entry's.
    if (offset >= size || !read_at(fd, local, 30, offset) || local.compare(0, 4, "PK\3\4") != 0 ||
        le16(reinterpret_cast<const unsigned char*>(local.data()) + 26) != name_len ||
        !read_at(fd, local, name_len, offset + 30) || local != name) {
      why = damaged + " (" + name + ")";
      return false;
    }
    at += 46 + name_len + extra_len + comment_len;
  }
  return true;
}

// Both structural checks run before the destination is touched. Extraction then happens from
// inside the folder, so relative entry names land under it.
int extract(const char* archive_path, const char* folder) {
  std::string why;
  if (!has_zip_signature(archive_path, why) || !local_headers_match(archive_path, why)) return fail(why);
  struct stat st;
  // lstat rather than stat, so a link to a folder is refused as not a folder.
  if (::lstat(folder, &st) != 0) return fail(err_text(folder));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(folder) + ": not a folder");

  // libarchive hands out a name stored as UTF-8 only in the locale's
  // encoding: in a UTF-8 locale every name comes out as its stored bytes,
  // whatever locale we were started in.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "en_US.UTF-8");

  // The central directory is the archive's table of contents (modes, links
  // and sizes are kept there): an archive without one is cut short, and is
  // refused rather than read from its local headers.
  archive* in = archive_read_new();
  // The reader takes 64 KiB per read. Its "Unrecognized archive format" error is replaced by the
  // same cut-short message that local_headers_match gives.
  archive_read_support_format_zip_seekable(in);
  if (archive_read_open_filename(in, archive_path, 1 << 16) != ARCHIVE_OK) {
    std::string m = archive_error_string(in) ? archive_error_string(in) : "cannot open archive";
    if (m.find("Unrecognized archive format") != std::string::npos)
      m = std::string(archive_path) + ": no central directory (the archive is cut short or damaged)";
    archive_read_free(in);
    return fail(m);
  }
  // The secure flags keep every write inside the folder: no "..", no
  // absolute names, nothing written through a link made earlier.
  archive* out = archive_write_disk_new();
  // NO_OVERWRITE makes an entry that already exists in the folder fail the extraction rather than
  // replace it. TIME and PERM restore the stored times and the masked modes.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                          ARCHIVE_EXTRACT_NO_OVERWRITE);
  // The starting directory stays open so fchdir can return to it. If this open fails, the
  // directory is simply not restored.
  int root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::chdir(folder) != 0) return fail(err_text(folder));

  int status = 0;
  std::string message;
  // Stops at the first failure and keeps its text in message. status and message then drive the
  // one cleanup path after the loop.
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning here is a local header that disagrees with the central
    // directory, or a name that cannot be read: no entry is ever skipped.
    if (r != ARCHIVE_OK) {
      message = archive_error_string(in) ? archive_error_string(in) : "damaged archive";
      status = 1;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || !*name) {
      message = "an entry's name cannot be read";
      status = 1;
      break;
    }
    std::string path = name;
    // Resource forks that a Mac kept beside the files are not ours to unpack.
    if (path.rfind("__MACOSX/", 0) == 0 || path == "__MACOSX") continue;
    // Masked before write_header, which creates the file with these permissions.
    archive_entry_set_perm(entry, safe_mode(archive_entry_perm(entry)));
    // Names the secure flags reject (.., absolute, through a link, already present) fail here and
    // stop the whole extraction.
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      message = path + ": " + (archive_error_string(out) ? archive_error_string(out) : "cannot extract");
      status = 1;
      break;
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      r = archive_read_data_block(in, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // A warning from the reader is tolerated; only failed or fatal results stop the entry.
      if (r < ARCHIVE_WARN) {
        message = path + ": " + (archive_error_string(in) ? archive_error_string(in) : "damaged entry");
        status = 1;
        break;
      }
      // A failed write (a full disk) comes back as ARCHIVE_WARN, and
      // libarchive would pad the file with zeros to its size: every result
      // but ARCHIVE_OK fails the extraction.
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
        message = path + ": " + archive_text(out, "write failed");
        status = 1;
        break;
      }
    }
    if (status) break;
    // Checked like the data writes: anything but ARCHIVE_OK fails the extraction.
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      message = path + ": " + archive_text(out, "write failed");
      status = 1;
      break;
    }
  }
  // A failure on close replaces the message only when none was recorded before, so the first cause
  // is the one shown.
  if (archive_write_close(out) != ARCHIVE_OK && !status) {
    message = archive_text(out, "write failed");
    status = 1;
  }
  archive_write_free(out);
  archive_read_free(in);
  // The fchdir result changes nothing in what is returned.
  if (root >= 0) {
    if (fchdir(root) != 0) {}
    ::close(root);
  }
  return status ? fail(message) : 0;
}

// copy_file_range goes first, in chunks of up to 1 GiB, until it returns 0 at end of file. On
// EXDEV, ENOSYS, EINVAL or EOPNOTSUPP it falls back to 1 MiB reads and writes. With null offsets
// both descriptors have advanced, so the fallback picks up where the fast path stopped.
bool copy_file_data(int from, int to, std::string& why) {
  for (;;) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      why = std::strerror(errno);
      return false;
    }
    break;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    // Handles short writes. A write of 0 bytes counts as failure, so the loop cannot spin.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, n - done);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        why = w < 0 ? std::strerror(errno) : "no progress";
        return false;
      }
      done += w;
    }
  }
}

// Copies by lstat type: links are recreated from their target text, folders are created, filled
// and then given their mode and times, and regular files are created exclusively and copied. Any
// other type stops the copy. The first error ends it and leaves what was already copied.
bool copy_tree(const std::string& src, const std::string& dst, std::string& why) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) {
    why = err_text(src);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's st_size is its target's length, plus one byte of room. A size of 0 falls back to
    // PATH_MAX.
    std::vector<char> target(st.st_size > 0 ? st.st_size + 1 : PATH_MAX);
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) {
      why = err_text(src);
      return false;
    }
    if (::symlink(std::string(target.data(), n).c_str(), dst.c_str()) != 0) {
      why = err_text(dst);
      return false;
    }
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    // Owner-only, so the children can be written even when the source folder is read-only; the
    // real mode is applied after the contents.
    if (::mkdir(dst.c_str(), 0700) != 0) {
      why = err_text(dst);
      return false;
    }
    DIR* dir = ::opendir(src.c_str());
    if (!dir) {
      why = err_text(src);
      return false;
    }
    bool ok = true;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!copy_tree(src + "/" + name, dst + "/" + name, why)) {
        ok = false;
        break;
      }
    }
    ::closedir(dir);
    if (!ok) return false;
    ::chmod(dst.c_str(), safe_mode(st.st_mode));
    // Times are set after the children are added, since adding them changes the folder's
    // modification time.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    why = src + ": unsupported file type";
    return false;
  }
  int from = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) {
    why = err_text(src);
    return false;
  }
  // O_EXCL and O_NOFOLLOW: an existing file or a link at the destination fails the copy rather
  // than being written through.
  int to = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    why = err_text(dst);
    ::close(from);
    return false;
  }
  std::string detail;
  bool ok = copy_file_data(from, to, detail);
  if (!ok) why = dst + ": " + detail;
  // Mode and times are set on the open descriptor after the data, so the data writes do not
  // disturb the restored modification time.
  if (ok) {
    ::fchmod(to, safe_mode(st.st_mode));
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(to, times);
  }
  ::close(from);
  // close can report a delayed write error. It counts only when no earlier error was recorded.
  if (::close(to) != 0 && ok) {
    why = err_text(dst);
    ok = false;
  }
  return ok;
}

// Any existing destination, a dangling link included, is refused before anything is created.
int copy(const char* src, const char* dst) {
  struct stat st;
  if (::lstat(src, &st) != 0) return fail(err_text(src));
  if (::lstat(dst, &st) == 0) return fail(std::string(dst) + ": already exists");
  std::string why;
  if (!copy_tree(src, dst, why)) return fail(why);
  return 0;
}

// Writes one entry from lstat data and recurses into folders using archive-relative names. Path
// /x/logs/a.txt under top logs is stored as logs/a.txt, and folder names get a trailing slash.
bool add_to_zip(archive* zip, const std::string& path, const std::string& name, std::string& why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    why = err_text(path);
    return false;
  }
  archive_entry* entry = archive_entry_new();
  archive_entry_copy_stat(entry, &st);
  archive_entry_set_pathname(entry, S_ISDIR(st.st_mode) ? (name + "/").c_str() : name.c_str());
  bool ok = true;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX);
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      why = err_text(path);
      archive_entry_free(entry);
      return false;
    }
    archive_entry_set_symlink(entry, std::string(target.data(), n).c_str());
    // Links and other non-regular entries carry no data, so their size is 0 when the header is
    // written.
    archive_entry_set_size(entry, 0);
  } else if (!S_ISREG(st.st_mode)) {
    archive_entry_set_size(entry, 0);
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    archive_entry_free(entry);
    return true;  // sockets and devices have no place in an archive
  }
  if (archive_write_header(zip, entry) != ARCHIVE_OK) {
    why = path + ": " + archive_error_string(zip);
    archive_entry_free(entry);
    return false;
  }
  archive_entry_free(entry);
  if (S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      why = err_text(path);
      return false;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        why = err_text(path);
        ok = false;
        break;
      }
      // archive_write_data returns the bytes it accepted, and anything short of n is a failure.
      if (archive_write_data(zip, buf.data(), n) != n) {
        why = path + ": " + archive_error_string(zip);
        ok = false;
        break;
      }
    }
    ::close(fd);
    if (!ok) return false;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      why = err_text(path);
      return false;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string child = e->d_name;
      if (child == "." || child == "..") continue;
      if (!add_to_zip(zip, path + "/" + child, name + "/" + child, why)) {
        ok = false;
        break;
      }
    }
    ::closedir(dir);
  }
  return ok;
}

// Trailing slashes are stripped so the last component becomes the top entry: "/data/logs/" is
// stored as "logs/…". A bare "/" leaves an empty name, which is refused like "." and "..".
int create(const char* folder, const char* archive_path) {
  std::string src = folder;
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  auto slash = src.find_last_of('/');
  std::string top = slash == std::string::npos ? src : src.substr(slash + 1);
  if (top.empty() || top == "." || top == "..") return fail(std::string(folder) + ": no folder name to keep");
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  if (archive_write_open_filename(zip, archive_path) != ARCHIVE_OK) {
    // The reason (a missing folder, no permission) is what the caller shows.
    std::string m = std::string(archive_path) + ": " +
                    (archive_errno(zip) > 0 ? std::strerror(archive_errno(zip)) : archive_error_string(zip));
    archive_write_free(zip);
    return fail(m);
  }
  std::string why;
  bool ok = add_to_zip(zip, src, top, why);
  if (archive_write_close(zip) != ARCHIVE_OK && ok) {
    why = archive_error_string(zip);
    ok = false;
  }
  archive_write_free(zip);
  // On failure the partial archive is unlinked, so no truncated zip is left at the path.
  if (!ok) {
    ::unlink(archive_path);
    return fail(why);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log_invocation("ditto", argc, argv);
  std::vector<std::string> a(argv + 1, argv + argc);
  // argv is one ahead of a, so a.size() == 4 puts the archive in argv[3] and the folder in
  // argv[4].
  if (a.size() == 4 && a[0] == "-x" && a[1] == "-k") return extract(argv[3], argv[4]);
  if (a.size() == 6 && a[0] == "-c" && a[1] == "-k" && a[2] == "--sequesterRsrc" && a[3] == "--keepParent")
    return create(argv[5], argv[6]);
  // Both arguments must be non-empty and must not start with '-', so an unknown option is never
  // taken as a path.
  if (a.size() == 2 && !a[0].empty() && a[0][0] != '-' && !a[1].empty() && a[1][0] != '-')
    return copy(argv[1], argv[2]);
  return fail(
      "unsupported arguments (supported: -x -k ARCHIVE FOLDER | SOURCE DESTINATION | "
      "-c -k --sequesterRsrc --keepParent FOLDER ARCHIVE)");
}

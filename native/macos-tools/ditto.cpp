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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool_log.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "ditto: %s\n", message.c_str());
  return 1;
}

std::string err_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// libarchive's text for the last failure, with the system's reason when it
// left it out ("Write failed" says nothing of a full disk).
std::string archive_text(archive* a, const char* fallback) {
  std::string text = archive_error_string(a) ? archive_error_string(a) : fallback;
  int e = archive_errno(a);
  if (e > 0) {
    std::string reason = std::strerror(e);
    if (text.find(reason) == std::string::npos) text += ": " + reason;
  }
  return text;
}

// Set-id bits never survive a copy or an extraction.
mode_t safe_mode(mode_t mode) { return mode & 01777; }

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

int extract(const char* archive_path, const char* folder) {
  std::string why;
  if (!has_zip_signature(archive_path, why)) return fail(why);
  struct stat st;
  if (::lstat(folder, &st) != 0) return fail(err_text(folder));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(folder) + ": not a folder");

  archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  if (archive_read_open_filename(in, archive_path, 1 << 16) != ARCHIVE_OK) {
    std::string m = archive_error_string(in) ? archive_error_string(in) : "cannot open archive";
    archive_read_free(in);
    return fail(m);
  }
  // The secure flags keep every write inside the folder: no "..", no
  // absolute names, nothing written through a link made earlier.
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                          ARCHIVE_EXTRACT_NO_OVERWRITE);
  int root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::chdir(folder) != 0) return fail(err_text(folder));

  int status = 0;
  std::string message;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      message = archive_error_string(in) ? archive_error_string(in) : "damaged archive";
      status = 1;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || !*name) continue;
    std::string path = name;
    // Resource forks that a Mac kept beside the files are not ours to unpack.
    if (path.rfind("__MACOSX/", 0) == 0 || path == "__MACOSX") continue;
    archive_entry_set_perm(entry, safe_mode(archive_entry_perm(entry)));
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
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      message = path + ": " + archive_text(out, "write failed");
      status = 1;
      break;
    }
  }
  if (archive_write_close(out) != ARCHIVE_OK && !status) {
    message = archive_text(out, "write failed");
    status = 1;
  }
  archive_write_free(out);
  archive_read_free(in);
  if (root >= 0) {
    if (fchdir(root) != 0) {}
    ::close(root);
  }
  return status ? fail(message) : 0;
}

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

bool copy_tree(const std::string& src, const std::string& dst, std::string& why) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) {
    why = err_text(src);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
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
  int to = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    why = err_text(dst);
    ::close(from);
    return false;
  }
  std::string detail;
  bool ok = copy_file_data(from, to, detail);
  if (!ok) why = dst + ": " + detail;
  if (ok) {
    ::fchmod(to, safe_mode(st.st_mode));
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(to, times);
  }
  ::close(from);
  if (::close(to) != 0 && ok) {
    why = err_text(dst);
    ok = false;
  }
  return ok;
}

int copy(const char* src, const char* dst) {
  struct stat st;
  if (::lstat(src, &st) != 0) return fail(err_text(src));
  if (::lstat(dst, &st) == 0) return fail(std::string(dst) + ": already exists");
  std::string why;
  if (!copy_tree(src, dst, why)) return fail(why);
  return 0;
}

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
  if (a.size() == 4 && a[0] == "-x" && a[1] == "-k") return extract(argv[3], argv[4]);
  if (a.size() == 6 && a[0] == "-c" && a[1] == "-k" && a[2] == "--sequesterRsrc" && a[3] == "--keepParent")
    return create(argv[5], argv[6]);
  if (a.size() == 2 && !a[0].empty() && a[0][0] != '-' && !a[1].empty() && a[1][0] != '-')
    return copy(argv[1], argv[2]);
  return fail(
      "unsupported arguments (supported: -x -k ARCHIVE FOLDER | SOURCE DESTINATION | "
      "-c -k --sequesterRsrc --keepParent FOLDER ARCHIVE)");
}

/*
 * Makes a unique temporary folder that is removed with its contents on destruction, plus helpers
 * that read and write whole files.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hub::test {

TempDir::TempDir() {
  // mkdtemp fills in the XXXXXX inside the string's own buffer; a failure throws.
  std::string tmpl = (std::filesystem::temp_directory_path() / "hub-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adds owner rwx on the folder itself first, so remove_all can delete its entries after a test
  // took those permissions away; errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  // A missing file reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& data) {
  // Missing parent folders are created, and an existing file is overwritten.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string all = read_file(p), line;
  for (char c : all) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Text after the last newline is not returned: "a\nb" gives just "a".
  return out;
}

}  // namespace hub::test

#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace hub::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);
// The file's complete lines (a last line without a line feed is left out).
std::vector<std::string> read_lines(const std::filesystem::path& p);

}  // namespace hub::test

#pragma once
// Bundle swaps in the applications folder. A replacement moves the installed
// bundle aside as ".{name}.hub-old-{pid}" and then renames the new one into
// its place; between the two renames the application is only there hidden.
#include <filesystem>
#include <string>

namespace hub {

// The hidden copy of `name` that process `pid` moves aside.
std::filesystem::path hidden_old_copy(const std::filesystem::path& applications, const std::string& name, int pid);

// Marks `destination` as being replaced by this process for as long as it
// lives (from the copy to the end of the swap): its hidden copies are in
// use, not left over.
class SwapMark {
 public:
  explicit SwapMark(std::filesystem::path destination);
  ~SwapMark();
  SwapMark(const SwapMark&) = delete;
  SwapMark& operator=(const SwapMark&) = delete;

 private:
  std::filesystem::path destination_;
};

// A replacement stopped between its two renames leaves the application only
// as ".{name}.hub-old-{pid}" in `applications`. When nothing is at `name`
// and that process no longer runs (or is this one and is not replacing the
// bundle right now), this renames the hidden copy back and logs a warning.
// Returns whether it did. Blocking: a few metadata reads, one listing of
// `applications` when the bundle is missing.
bool restore_interrupted_bundle(const std::filesystem::path& applications, const std::string& name);

// Tidies what replacements that no longer run left in `applications`:
// ".{name}.hub-new-{pid}" copies are removed; a ".{name}.hub-old-{pid}" is
// put back when nothing is at `name` (it is the user's only copy) and
// removed otherwise. A replacement runs while its process does (see
// run_alive); this process's own count only while marked. Blocking: one
// listing, a removal or rename per leftover, each logged.
void tidy_applications_folder(const std::filesystem::path& applications);

}  // namespace hub

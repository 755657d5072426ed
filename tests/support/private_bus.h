#pragma once
// A session bus of a test program's own (a dbus-daemon child with no
// activatable services), so that parallel tests never share bus names and no
// desktop service is ever started.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace hub::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::filesystem::path short_dir_;  // the socket's folder, when dir_ is too long for it
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace hub::test

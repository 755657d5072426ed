#pragma once
// Waiting for a condition that background work makes true, without an event
// loop (the window side has eventually(), support/wait.h).
#include <chrono>
#include <functional>
#include <thread>

namespace hub::test {

// Checks `done` until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace hub::test

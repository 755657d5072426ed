// Fifty requests to a local server that answers each after 300 ms, all
// started at once: the total against the 300 ms floor shows that no worker
// waits on a transfer (goal: under 2x).
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "runtime/http_client.h"
#include "runtime/runtime.h"

using namespace std::chrono;

int main() {
  constexpr int requests = 50;
  constexpr int delay_ms = 300;
  // exec makes the server replace the shell that popen starts, so the pid it prints is the process
  // that SIGTERM stops at the end.
  std::string cmd = std::string("exec /usr/bin/python3 ") + HUB_SOURCE_DIR "/tests/support/slow_server.py " +
                    std::to_string(delay_ms);
  FILE* server = popen(cmd.c_str(), "r");
  int port = 0, pid = 0;
  // fscanf blocks until the server writes its port and pid. A failed popen or a missing number
  // ends the bench with status 1.
  if (!server || std::fscanf(server, "%d %d", &port, &pid) != 2) {
    std::fprintf(stderr, "could not start the local server\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slow";

  hub::TaskRuntime rt;
  auto client = hub::HttpClient::create(hub::HttpClient::default_settings()).value();
  // One client serves all three rounds; the report labels round 0 as new connections and the later
  // ones as pooled.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> done{0}, failed{0};
    std::promise<void> all;
    auto start = steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      // All fifty requests are spawned before any is awaited, so they run side by side. The
      // handler counts failures from the Result and ignores the exception pointer.
      asio::co_spawn(rt.executor(), client->get(url), [&](std::exception_ptr, hub::Result<hub::HttpResponse> r) {
        if (!r.ok()) ++failed;
        // The atomic increment gives each handler its own count, so only the fiftieth completion
        // fulfils the promise, and it does so once.
        if (++done == requests) all.set_value();
      });
    }
    // total runs from the first spawn to the last completion; 450 ms against the 300 ms floor
    // prints 1.50x.
    all.get_future().wait();
    double total = duration<double, std::milli>(steady_clock::now() - start).count();
    std::fflush(stdout);
    std::printf(
        "round %d (%s connections): %d requests, %d failed, total %.0f ms, floor %d ms, ratio %.2fx (goal < 2x)\n",
        round, round == 0 ? "new" : "pooled", requests, failed.load(), total, delay_ms, total / delay_ms);
  }
  // pclose then waits for that same process, since exec left no shell in between.
  kill(pid, SIGTERM);
  pclose(server);
  return 0;
}

#pragma once
// A real HTTP server on 127.0.0.1 for tests, on a free port, in its own thread.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace hub::test {

class TestServer {
 public:
  TestServer();
  ~TestServer();
  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  // Serves `body` at `path` with `content_type`.
  void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  // Starts listening; call after the handlers are set.
  void start();
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace hub::test

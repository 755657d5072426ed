/*
 * Runs an httplib server on a free loopback port for tests: handlers go in through serve() or
 * server() before start(), the listen loop runs on its own thread, and stop() ends and joins it.
 */
#include "test_server.h"

namespace hub::test {

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
}

TestServer::~TestServer() { stop(); }

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::serve(const std::string& path, std::string body, std::string content_type) {
  server_->Get(path, [body = std::move(body), content_type = std::move(content_type)](
                         const httplib::Request&, httplib::Response& res) { res.set_content(body, content_type); });
}

void TestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
  // Joinable only after start() and before a join, so stop() twice, or without start(), does
  // nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace hub::test

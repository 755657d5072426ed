// Catalog runs of 1,000, 10,000 and 100,000 applications whose feeds are each
// named by a host of their own, against a local name server that answers
// every lookup after 50 ms, run by feed_checks_helper (the program's catalog
// run) under a soft limit of 1,024 descriptors and the machine's hard limit:
// the checks that ended with their real answer, the peak of descriptors and
// threads, and the time to the last answer against the 50 ms floor of one
// lookup. Reports figures only.
//   bench_catalog_checks [N ...]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dns_responder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

// An HTTP server of one request a connection on 127.0.0.1, with room in its
// backlog for every connection a run opens at once (cpp-httplib's is 5, and
// a connection refused a place waits a second for its next try). It serves
// "/n<N>/appcast/manifest.xml", a catalog of N applications as short as the
// manifest's 8 MiB allow for 100,000 (the feed host is the application's id),
// and at "/" the feed of the host asked for, whose version is "2.<id>".
struct Server {
  int fd = -1;
  int port = -1;
  std::vector<std::thread> threads;

  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port = ntohs(at.sin_port);
    for (int i = 0; i < 16; ++i) threads.emplace_back([this] { serve(); });
    for (auto& t : threads) t.detach();  // they serve until the process ends
  }

  void serve() const {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string body = answer(request);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      const std::string all = head + body;
      for (size_t off = 0; off < all.size();) {
        const ssize_t n = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string answer(const std::string& request) const {
    if (request.size() < 5) return {};  // a client that left before asking
    const auto path_end = request.find(' ', 4);
    const std::string path = request.substr(4, path_end == std::string::npos ? 0 : path_end - 4);
    if (path.rfind("/n", 0) == 0) {
      const int n = std::atoi(path.c_str() + 2);
      std::string s = "<manifest version=\"1\">";
      const std::string at = ".t:" + std::to_string(port) + "/\"/></app>";
      for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        s += "<app id=\"" + id + "\" name=\"A\"><feed platform=\"macos\" url=\"http://" + id + at;
      }
      return s + "</manifest>\n";
    }
    std::string host;
    if (const auto h = request.find("\r\nHost: "); h != std::string::npos)
      host = request.substr(h + 8, request.find_first_of(".\r", h + 8) - h - 8);
    return "<?xml version=\"1.0\"?>\n<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><item><enclosure url=\"http://example.invalid/App.zip\" sparkle:version=\"2." +
           host + "\"/></item></channel></rss>\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  hub::test::DnsResponder dns("t", 50ms);
  if (!dns.ok()) {
    std::fprintf(stderr, "no name server: %s\n", dns.error().c_str());
    return 1;
  }
  char folder[] = "/tmp/hub-bench-checks-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const fs::path dir = folder;
  dns.write_resolv_conf(dir / "resolv.conf");
  fs::create_directories(dir / "home");

  Server server;
  if (server.port < 0) {
    std::fprintf(stderr, "no HTTP server\n");
    return 1;
  }
  const int port = server.port;

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::string hard = std::to_string(limit.rlim_max);
  std::printf("catalog runs, feeds named by host, lookups answered after 50 ms, soft limit 1024, hard %s\n",
              hard.c_str());
  for (int n : sizes) {
    const auto report = hub::bench::run_reporting_child(
        {HUB_FEED_CHECKS_HELPER, (dir / "resolv.conf").string(),
         "http://catalog.t:" + std::to_string(port) + "/n" + std::to_string(n), "1024", hard, "300"},
        {"HOME=" + (dir / "home").string()});
    int right = 0, checked = 0;
    std::map<std::string, int> reasons;
    std::vector<std::string> figures;
    std::stringstream out(report.text);
    for (std::string line; std::getline(out, line);) {
      auto p = split(line);
      if (p.empty()) continue;
      if (p[0] == "checked" && p.size() >= 4) {
        ++checked;
        if (p[2] == "0" && p[3] == "2." + p[1]) ++right;
      } else if (p[0] == "warn" && p.size() == 2) {
        // The reason without the url it names.
        std::string why = p[1].substr(std::min(p[1].size(), p[1].find("unavailable: ") + 13));
        if (const auto close = why.rfind("): "); close != std::string::npos) why = why.substr(close + 3);
        // Host names and numbers as N, so that like reasons count together.
        std::string like;
        for (char c : why)
          if (!std::isdigit(static_cast<unsigned char>(c))) like += c;
          else if (like.empty() || like.back() != 'N') like += 'N';
        ++reasons[like];
      } else if (p[0] == "figures") {
        figures = p;
      }
    }
    if (figures.size() < 5) {
      std::printf("%7d applications: no report (%s)\n", n, report.ended_well ? "ended" : "failed");
      continue;
    }
    const double seconds = std::atof(figures[3].c_str());
    std::printf(
        "%7d applications: %d of %d checks right (%d reported), peak %s descriptors (soft limit %s) and %s threads, "
        "last answer after %.2f s (%.0fx the 50 ms lookup)%s\n",
        n, right, n, checked, figures[1].c_str(), figures[4].c_str(), figures[2].c_str(), seconds, seconds / 0.05,
        figures.size() > 5 ? ", NOT FINISHED within 300 s" : "");
    int shown = 0;
    for (const auto& [why, count] : reasons)
      if (shown++ < 3) std::printf("         %d failed with \"%s\"\n", count, why.c_str());
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}

#include "crash/crash_report.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "config/build_config.h"
#include "crash/client.h"
#include "crash/envelope.h"
#include "crash/fatal.h"
#include "crash/pending_reports.h"

namespace hub::crash {

namespace {

class ClientGuard : public Guard {
 public:
  explicit ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ~ClientGuard() override { close(); }
  void close() override {
    if (!client_) return;
    // What is pending goes out now, also when the program ends before the
    // window's first frame let libcurl load: the sender may load it.
    bool pending = false;
    {
      std::lock_guard lock(client_->mutex);
      pending = client_->busy || !client_->queue.empty() || !client_->discarded.empty();
    }
    if (pending) release_curl_library();
    client_->close(flush_limit);  // the sending thread keeps its own reference and ends
    client_.reset();
  }

 private:
  std::shared_ptr<Client> client_;
};

class NullGuard : public Guard {
 public:
  void close() override {}
};

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isdigit(ch); });
}

bool is_hex_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isxdigit(ch); });
}

// A DNS name (labels of letters, digits and inner '-'), or an IPv6 literal in
// brackets, with an optional port from 1 to 65535.
bool is_host(std::string_view host) {
  std::string_view name = host;
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535)
      return false;
    name = host.substr(0, colon);
  }
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    auto inner = name.substr(1, name.size() - 2);
    return std::all_of(inner.begin(), inner.end(),
                       [](unsigned char ch) { return std::isxdigit(ch) || ch == ':' || ch == '.'; });
  }
  if (name.empty()) return false;
  for (;;) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project + "/envelope/"; }

// The same rules as cmake/crash_report_dsn.cmake, which refuses at configure
// time any build address this would not use.
std::optional<Dsn> parse_dsn(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Dsn d;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  auto rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  d.key = std::string(rest.substr(0, at));
  d.host = std::string(rest.substr(at + 1, slash - at - 1));
  d.project = std::string(rest.substr(slash + 1));
  if (d.key.size() != 32 || !is_hex_digits(d.key)) return std::nullopt;
  if (!is_host(d.host)) return std::nullopt;
  if (!is_digits(d.project)) return std::nullopt;
  return d;
}

std::string environment_from_env() {
  const char* v = std::getenv(environment_env_var);
  if (!v || !*v || !is_valid_utf8(v)) return "production";
  return v;
}

std::unique_ptr<Guard> init(std::string_view release) {
#ifdef HUB_TEST_OVERRIDES
  // Test builds only: lets a test point the program at its own receiver.
  if (const char* dsn = std::getenv("VANTREL_HUB_CRASH_REPORT_DSN"); dsn && *dsn) return init_with(release, dsn);
#endif
  return init_with(release, config::crash_report_dsn);
}

std::unique_ptr<Guard> init_with(std::string_view release, std::string_view dsn_text) {
  if (g_client || dsn_text.empty()) return std::make_unique<NullGuard>();
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) return std::make_unique<NullGuard>();

  auto client = std::make_shared<Client>();
  client->dsn = *dsn;
  client->release = std::string(release);
  client->environment = environment_from_env();
  client->contexts = os_and_device_context();
  client->auth_header = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vantrel-hub/" + client->release +
                        ", sentry_key=" + dsn->key;
  const bool have_crash_dir = prepare_crash_dir();
  if (have_crash_dir) client->discarded_file = *crash_dir() / discarded_file_name;
  try {
    std::thread([client] { run_guarded("crash reporter", [&] { client->run(); }); }).detach();
  } catch (const std::system_error&) { return std::make_unique<NullGuard>(); }
  g_client = client;
  if (have_crash_dir) queue_pending_reports(*client);
  install_fatal_handlers(*client);
  return std::make_unique<ClientGuard>(client);
}

log::Forwarder log_forwarder() {
  auto client = g_client;
  if (!client) return {};
  return [client](const log::Event& e) { client->forward(e); };
}

}  // namespace hub::crash

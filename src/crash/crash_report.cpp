/*
 * Sets up the process-wide crash-report client from a project address and returns a guard whose
 * close sends what is pending, or a guard that does nothing when reporting cannot start. init_with
 * parses the address, builds the settings, starts the detached sending thread, and only then
 * publishes g_client, queues saved reports and installs the fatal handlers. log_forwarder reads
 * g_client when it is called, so before init, or with reporting off, it gives an empty forwarder.
 */
#include "crash/crash_report.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "config/build_config.h"
#include "crash/client.h"
#include "crash/dsn.h"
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
    if (client_->has_pending()) release_curl_library();
    // Waits at most flush_limit for the sending thread, so shutdown never hangs on the service.
    client_->close(flush_limit);  // the sending thread keeps its own reference and ends
    // Clearing the pointer makes a second close, such as the one from the destructor, return at
    // the first check.
    client_.reset();
  }

 private:
  std::shared_ptr<Client> client_;
};

class NullGuard : public Guard {
 public:
  void close() override {}
};

}  // namespace

std::string environment_from_env() {
  const char* v = std::getenv(environment_env_var);
  // Unset, empty or invalid UTF-8 all fall back to "production".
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
  // A second init leaves the first client in place and returns a guard that does nothing.
  if (g_client || dsn_text.empty()) return std::make_unique<NullGuard>();
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) return std::make_unique<NullGuard>();

  Client::Settings settings;
  settings.dsn = *dsn;
  settings.release = std::string(release);
  settings.environment = environment_from_env();
  settings.contexts = os_and_device_context();
  settings.auth_header = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vantrel-hub/" + settings.release +
                         ", sentry_key=" + dsn->key;
  const bool have_crash_dir = prepare_crash_dir();
  if (have_crash_dir) settings.discarded_file = *crash_dir() / discarded_file_name;
  auto client = std::make_shared<Client>(std::move(settings));
  try {
    // The thread holds its own copy of the client, so the client lives on after the guard lets go.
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

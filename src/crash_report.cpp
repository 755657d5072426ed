/*
 * Crash reporting that reports nothing: init ignores the release name and returns a guard whose
 * close() sends nothing, and logging gets a default forwarder.
 */
#include "crash_report.h"

namespace hub::crash {
namespace {
class NullGuard : public Guard {
 public:
  void close() override {}
};
}  // namespace

std::unique_ptr<Guard> init(std::string_view) { return std::make_unique<NullGuard>(); }

log::Forwarder log_forwarder() { return {}; }

}  // namespace hub::crash

/*
 * Claims no port: every call reports Unguarded with a fresh, empty show-request channel.
 */
#include "instance_guard.h"

namespace hub {

InstanceGuardOutcome claim_single_instance() {
  return InstanceGuardOutcome{InstanceGuardOutcome::Unguarded, std::make_shared<ShowRequestChannel>()};
}

}  // namespace hub

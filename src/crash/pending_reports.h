#pragma once
// Reports left by an earlier run in the crash folder, sent by this one.
#include "crash/client.h"

namespace hub::crash {

// Queues every report of the crash folder (the newest 20; older ones are
// removed), each to be removed once its tries are over.
void queue_pending_reports(Client& c);

}  // namespace hub::crash

#pragma once
// Reports left by an earlier run in the crash folder, sent by this one.
namespace hub::crash {

class Client;

// Counts of dropped events that an earlier run could not deliver, beside the
// reports.
inline constexpr const char* discarded_file_name = "discarded.json";

// Takes up the counts an earlier run left, and queues every report of the
// crash folder (the newest 20 of the last 30 days; the others are removed and
// counted), each to be removed once the service has taken or refused it.
void queue_pending_reports(Client& c);

}  // namespace hub::crash

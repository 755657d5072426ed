#pragma once
// The session bus as its users see it come and go. Each user (the tray, the
// notifications) holds a connection of its own; a bus that goes away is
// logged once however many of them notice, and so is the first connection to
// the bus that follows it.
#include <string>
#include <string_view>

namespace hub {

// A connection name this process has not used before ("hub-<user>-<n>"): a
// connection whose bus went away stays disconnected, and a name keeps its
// connection, so connecting again takes a new name.
std::string fresh_bus_connection_name(std::string_view user);

// `bus_id` is the bus's own id (org.freedesktop.DBus.GetId): a bus started
// again at the same address has another one.
void note_session_bus_connected(const std::string& bus_id);
void note_session_bus_lost(const std::string& bus_id);

}  // namespace hub

#pragma once
// Qt's own messages in the program's log.

namespace hub {

// Sends Qt's own messages through the program's log pipeline (same filter,
// same destinations), under their category as target.
void install_qt_message_forwarding();

}  // namespace hub

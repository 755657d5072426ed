#pragma once
// Announcement notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), each posted and
// watched on a thread of its own so that nothing else ever waits for it.
#include <chrono>
#include <string>

namespace hub::announce {

inline constexpr const char* notification_app_name = "Vantrel Hub";
// How long a notification's thread waits for the user's response; the
// notification is then closed, so threads cannot pile up over weeks.
inline constexpr std::chrono::hours notification_wait_limit{1};

// Starts notification_thread on a new thread with copies of the texts and
// returns at once. A thread that cannot be started drops the notification.
void spawn_notification_thread(const std::string& title, const std::string& body, const std::string& link);

// Posts the notification (title and body exactly as given; the body is
// escaped where the service reads markup) and waits until the service says
// it was clicked or closed, or the wait limit passes. A click opens the link
// when it is an absolute http(s) URL. A failed post logs
// "[announce] notification failed: {}" and ends the thread.
void notification_thread(std::string title, std::string body, std::string link);
// The same with another wait limit (tests).
void notification_thread_with(std::string title, std::string body, std::string link,
                              std::chrono::milliseconds wait_limit);

// Notification threads started and not yet ended.
int notification_threads_running();

// How long the shutdown waits for the notification threads and their bus
// connection; a thread held in a bus call past it is abandoned.
inline constexpr std::chrono::seconds notification_stop_limit{3};

// Begins the quit (runtime/quitting.h), which wakes every notification thread
// to leave the bus, and waits until they are done, then stops the bus
// connection, all within `limit`; threads started later do nothing. True
// when everything ended; a thread or connection still held in a bus call at
// the limit is abandoned, and runs on until the process ends. The shutdown
// calls it while the application object still stands (and its destruction
// does, for any other user).
bool stop_notification_threads(std::chrono::milliseconds limit = notification_stop_limit);

}  // namespace hub::announce

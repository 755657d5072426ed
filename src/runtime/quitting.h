#pragma once
// The program's quit, in one place: its state, the work it waits for, its
// text, and the wake-ups it calls. From its start on no task begins another
// step or child process, the children that run are ended, threads that wait
// are woken, and the work that would leave something behind removes it
// before the exit.
#include <chrono>
#include <functional>

namespace hub {

// The text of the error of a step or child refused because the quit has begun.
inline constexpr const char* quitting_text = "the program is quitting";

// Starts the quit: calls every wake-up (the child processes' one ends the
// running tools with SIGTERM and refuses later ones but clean-up ones).
// Once only; later calls do nothing.
void begin_quit();

// Whether the quit has begun.
bool quitting();

// A thread that waits (on a condition variable, in a poll) is woken by the
// quit through this, while it lives: `wake` runs once, on the thread that
// begins the quit, and must neither block nor make or drop another wake-up.
// One made after the quit began is never called: its owner reads quitting().
// Dropping it waits for a call under way.
class QuitWake {
 public:
  explicit QuitWake(std::function<void()> wake);
  ~QuitWake();
  QuitWake(const QuitWake&) = delete;
  QuitWake& operator=(const QuitWake&) = delete;

 private:
  std::function<void()> wake_;
};

// Work that leaves files behind unless it runs to its end (an install, a
// collection of logs): the quit waits for it to tidy up.
class UnfinishedWork {
 public:
  UnfinishedWork();
  ~UnfinishedWork();
  UnfinishedWork(const UnfinishedWork&) = delete;
  UnfinishedWork& operator=(const UnfinishedWork&) = delete;
};

// How long the shutdown lets unfinished work tidy up; then the children that
// keep it from ending are killed and it gets one second more.
inline constexpr std::chrono::seconds tidy_up_limit{10};
inline constexpr std::chrono::seconds tidy_up_after_kill{1};

// The shutdown's part: begins the quit and waits until no unfinished work is
// left, at most `limit`; children that outlast it are killed (SIGKILL) and
// waited for tidy_up_after_kill more. True when everything ended in time.
bool wind_down_tasks(std::chrono::milliseconds limit);

}  // namespace hub

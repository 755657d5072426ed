#pragma once
// The program's quit, as the tasks see it: from its start on no task begins
// another step or child process, the children that run are ended, and the
// work that would leave something behind removes it before the exit. (Kept
// with the child processes, in runtime/processes.cpp.)
#include <chrono>

namespace hub {

// Starts the quit: refuses every later child process but clean-up ones and
// ends (SIGTERM) the children that run. Once only; later calls do nothing.
void begin_quit();

// Whether the quit has begun.
bool quitting();

// Work that leaves files behind unless it runs to its end (an install, a
// collection of logs): the quit waits for it to tidy up.
class UnfinishedWork {
 public:
  UnfinishedWork();
  ~UnfinishedWork();
  UnfinishedWork(const UnfinishedWork&) = delete;
  UnfinishedWork& operator=(const UnfinishedWork&) = delete;
};

// The shutdown's part: begins the quit and waits until no unfinished work is
// left, at most `limit`; children that outlast it are killed (SIGKILL) and
// waited for one second more. True when everything ended in time.
bool wind_down_tasks(std::chrono::milliseconds limit);

}  // namespace hub

#pragma once
// A stack of its own for the fatal-signal handler on every thread. An
// alternate signal stack belongs to one thread, and a thread without one dies
// of a stack overflow before any handler runs; so every thread of the
// process gets one as it starts, also those Qt and other libraries make:
// thread creation is interposed (pthread_create here wins over the C
// library's, the program exporting it to every library it loads).
namespace hub::crash {

// Gives the calling thread a signal stack for the rest of its life (the main
// thread, which no pthread_create made). False when none could be made.
bool keep_signal_stack_on_this_thread();

}  // namespace hub::crash

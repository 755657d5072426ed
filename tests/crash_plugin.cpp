// A library that the crash helper loads and crashes in at once, before the
// crash reporter has had its chance to note the new library.
int* volatile plugin_null_target = nullptr;

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void crash_plugin_fault() { *plugin_null_target = 1; }

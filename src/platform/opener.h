#pragma once
// Opening links, launching applications and revealing files, each through
// the system's open command on a short-lived thread of its own.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub {

// Handler of the window's open_link callback: starts open_link_thread with
// its own copy of the link (link_to_open) and returns at once. A refused link
// logs one warning with the reason: the homepage comes from the remote
// catalog and must not open a local file, a desktop entry or another scheme.
void on_open_link(const std::string& link);

// The link as it is opened: `link` without the white space at its ends (a
// homepage keeps what the manifest wrote around it). Error: why it is
// refused, unless it is then an absolute http(s) URL (is_openable_link).
Result<std::string> link_to_open(std::string_view link);

// Thread bodies. The link outcome is dropped; a refused link and a failed
// launch are logged.
void open_link_thread(std::string link);
void launch_app_thread(std::filesystem::path bundle);
void reveal_thread(std::filesystem::path file);

// Starts "open -R <file>" and returns without waiting; errors are dropped.
void reveal_in_finder(const std::filesystem::path& file);

// Runs "/usr/bin/open -- <target>" with its standard streams on the null
// device and waits for it. Error: the start failure's text or
// "Launcher <command line> failed with <status>".
Result<void> run_open_command(const std::string& target);

// True for an absolute http:// or https:// URL with a host and no control
// characters.
bool is_openable_link(std::string_view link);

// Runs `body` on a detached thread with a 2 MiB stack.
void start_request_thread(std::function<void()> body);

}  // namespace hub

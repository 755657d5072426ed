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
// its own copy of the link and returns at once. Links that are not absolute
// http(s) URLs are dropped silently: the homepage comes from the remote
// catalog and must not open a local file, a desktop entry or another scheme.
void on_open_link(const std::string& link);

// Thread bodies. The link outcome is dropped; a failed launch is logged.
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

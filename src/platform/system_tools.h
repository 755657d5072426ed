#pragma once
// The macOS command-line tools the program calls, and what it asks of them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace hub {

// The program that stands for a macOS command-line tool. macOS tools that
// this platform lacks (ditto, hdiutil, open, sw_vers, scutil) have small
// stand-ins installed beside the program; they are found ahead of anything
// else. Other names come back unchanged.
std::string system_tool(const std::string& program);

// Folder of the stand-ins ("<program folder>/macos-tools", or the value of
// VANTREL_HUB_TOOLS_DIR when set).
std::filesystem::path tools_dir();

// The trimmed standard output of a successful run with output, else nothing.
Task<std::optional<std::string>> command_output(TaskRuntime& rt, std::string program, std::vector<std::string> args);

// The machine's name: "scutil --get ComputerName", else "hostname".
Task<std::optional<std::string>> computer_name(TaskRuntime& rt);

}  // namespace hub

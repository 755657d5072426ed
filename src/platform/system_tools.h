#pragma once
// The macOS command-line tools the program calls, and what it asks of them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/processes.h"
#include "runtime/task.h"

namespace hub {

// The program that stands for a macOS command-line tool. macOS tools that
// this platform lacks (ditto, hdiutil, open, sw_vers, scutil) have small
// stand-ins installed beside the program; they are found ahead of anything
// else. Other names come back unchanged.
std::string system_tool(const std::string& program);

// The runs that detach a disk image at `target` (its device or mount
// folder), in order: "detach", then the same forced. The first that succeeds
// ends the detaching.
std::vector<std::vector<std::string>> detach_runs(const std::string& target);

// Folder of the stand-ins ("<program folder>/macos-tools", or the value of
// VANTREL_HUB_TOOLS_DIR when set).
std::filesystem::path tools_dir();

// How a failed run of a tool is told: "<cannot_start>: <why>" when it cannot
// be started, "<failed>: <its standard error>" when it exits unsuccessfully.
struct ToolFailure {
  std::string cannot_start;
  std::string failed;
};

// Runs the stand-in of `tool` (system_tool) with `args` and awaits it. An
// unsuccessful exit runs `tidy` on the blocking pool before the error comes
// back; a tool that cannot be started leaves nothing to tidy.
Task<Result<ProcessOutput>> run_tool_tidying(TaskRuntime& rt, std::string tool, std::vector<std::string> args,
                                             ToolFailure failure, std::function<void()> tidy);

// The trimmed standard output of a successful run with output; otherwise why
// there is none (it cannot be started, its exit, only white space).
Task<Result<std::string>> command_output(TaskRuntime& rt, std::string program, std::vector<std::string> args);

// The machine's name: "scutil --get ComputerName", else "hostname" (whose
// failure is the one told).
Task<Result<std::string>> computer_name(TaskRuntime& rt);

}  // namespace hub

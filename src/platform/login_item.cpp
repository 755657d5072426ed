#include "platform/login_item.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/logging.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "VantrelHub::login_item";

// XML 1.0 carries no other control characters and neither U+FFFE nor U+FFFF;
// desktop entries take no control characters beyond the ones they escape.
bool carriable(std::string_view text) {
  for (char32_t c : utf8_to_u32(text)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7F || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

std::string xml_escape(std::string_view text) {
  // A literal carriage return would read back as a line feed.
  std::string out;
  for (char c : escape_markup(text)) {
    if (c == '\r') out += "&#13;";
    else out += c;
  }
  return out;
}

// The command that is run: the starter beside the program (it runs the
// program in its place, see starter/starter.c), else the program itself.
std::optional<std::string> executable_path() {
  auto exe = executable_file();
  if (!exe) return std::nullopt;
  if (exe->filename() == "vantrel-hub-program") {
    const fs::path starter = exe->parent_path() / "vantrel-hub";
    std::error_code ec;
    if (fs::is_regular_file(starter, ec)) return utf8_lossy(starter.string());
  }
  return utf8_lossy(exe->string());
}

std::string os_error(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

void remove_file(const fs::path& path) {
  std::error_code ec;
  // Missing or unreadable: nothing to remove and nothing to say.
  (void)fs::status(path, ec);
  if (ec) return;
  if (::unlink(path.c_str()) != 0)
    HUB_ERROR(log_target, "start at login: {}", os_error(path, std::error_code(errno, std::generic_category())));
}

void write_file(const fs::path& path, const Result<std::string>& content) {
  if (!content) {
    HUB_ERROR(log_target, "start at login: {}", content.error());
    return;
  }
  // Anything but a regular file holding these bytes is replaced; the limit
  // keeps a device or a pipe there from holding the login-item lock.
  if (auto old = read_whole_file(path, content.value().size()); old && *old == content.value()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    HUB_ERROR(log_target, "start at login: {}", os_error(path.parent_path(), ec));
    return;
  }
  // Written whole or not at all: a half-written file would not start the
  // program at the next login, and nobody would notice until then.
  if (auto written = write_file_atomically(path, content.value()); !written) {
    HUB_ERROR(log_target, "start at login: {}: {}", path.string(), written.error());
    return;
  }
  HUB_INFO(log_target, "start at login: wrote {}", path.string());
}

struct Requests {
  std::mutex order;
  std::atomic<std::uint64_t> latest{0};
  std::atomic<int> running{0};
};

// Never destroyed: a detached thread may still run while the process ends.
Requests& requests() {
  static auto* r = new Requests;
  return *r;
}

}  // namespace

std::optional<LoginItemFiles> login_item_files() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  // The XDG rule: only an absolute path counts.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  const std::string name(launch_agent_label);
  return LoginItemFiles{*home / "Library" / "LaunchAgents" / (name + ".plist"),
                        config / "autostart" / (name + ".desktop")};
}

Result<std::string> launch_agent_plist(std::string_view executable) {
  if (!carriable(executable)) return make_error("the executable path holds characters that XML cannot carry");
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "\t<key>Label</key>\n";
  out += "\t<string>" + xml_escape(launch_agent_label) + "</string>\n";
  out += "\t<key>ProgramArguments</key>\n";
  out += "\t<array>\n";
  out += "\t\t<string>" + xml_escape(executable) + "</string>\n";
  out += "\t\t<string>--background</string>\n";
  out += "\t</array>\n";
  out += "\t<key>RunAtLoad</key>\n";
  out += "\t<true/>\n";
  out += "\t<key>ProcessType</key>\n";
  out += "\t<string>Interactive</string>\n";
  out += "\t<key>LimitLoadToSessionType</key>\n";
  out += "\t<string>Aqua</string>\n";
  out += "</dict>\n";
  out += "</plist>";
  return out;
}

Result<std::string> autostart_entry(std::string_view executable) {
  if (!carriable(executable))
    return make_error("the executable path holds characters that a desktop entry cannot carry");
  // The argument rule first: the path in double quotes, with '"', '`', '$'
  // and '\' escaped, and '%' doubled so that it is no field code.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --background";
  // Then the rule of every string value, which readers undo first.
  std::string exec;
  for (char c : quoted) {
    switch (c) {
      case '\\': exec += "\\\\"; break;
      case '\n': exec += "\\n"; break;
      case '\t': exec += "\\t"; break;
      case '\r': exec += "\\r"; break;
      default: exec += c;
    }
  }
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Vantrel Hub\n";
  out += "Exec=" + exec + "\n";
  return out;
}

void apply_start_at_login_for(bool enable, std::string_view executable) {
  auto files = login_item_files();
  if (!files) {
    HUB_ERROR(log_target, "start at login: {}", "no home directory");
    return;
  }
  if (!enable) {
    remove_file(files->launch_agent);
    remove_file(files->autostart);
    return;
  }
  write_file(files->launch_agent, launch_agent_plist(executable));
  write_file(files->autostart, autostart_entry(executable));
}

void apply_start_at_login(bool enable) {
  // Without the program's own path there is nothing to start at login.
  auto exe = executable_path();
  if (!exe) return;
  apply_start_at_login_for(enable, *exe);
}

void start_at_login_thread(bool enable, std::uint64_t request) {
  Requests& r = requests();
  {
    std::lock_guard lock(r.order);
    if (request == r.latest.load()) apply_start_at_login(enable);
  }
  r.running.fetch_sub(1);
}

void spawn_start_at_login(bool enable) {
  Requests& r = requests();
  const std::uint64_t request = r.latest.fetch_add(1) + 1;
  r.running.fetch_add(1);
  try {
    std::thread([enable, request] {
      run_guarded("start at login", [&] { start_at_login_thread(enable, request); });
    }).detach();
  } catch (const std::system_error& e) {
    r.running.fetch_sub(1);
    HUB_ERROR(log_target, "start at login: {}", e.what());
  }
}

int start_at_login_threads_running() { return requests().running.load(); }

}  // namespace hub

#pragma once
// Shared pieces of the catalog tests: a temporary HOME with installed
// bundles, the fixture server, a window with its dispatcher, and a context.
#include <QCoreApplication>
#include <QImage>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalog/hub_context.h"
#include "runtime/logging.h"
#include "window/main_window.h"
#include "temp_dir.h"
#include "test_server.h"

namespace hub::test {

// Replaces every "@BASE@" in `text`.
std::string with_base(std::string text, const std::string& base);
std::string fixture(const std::string& relative);

// Writes Contents/Info.plist of ~/Applications/<bundle> (XML or binary).
// `version` empty optional: no CFBundleShortVersionString; `as_number`: stored as an integer.
void install_bundle(const std::filesystem::path& home, const std::string& bundle,
                    const std::optional<std::string>& version, bool binary = false, bool as_number = false);

std::string png_image(int w, int h);

// HOME points at a fresh folder while this lives.
struct TempHome {
  TempDir dir;
  std::string old;
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir.path(); }
};

// Keeps log lines for inspection.
struct LogCapture {
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  struct Sink {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  // Shared with the pipeline, which may outlive this capture.
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  LogCapture();
  ~LogCapture();
  std::vector<Line> take();
};

// A window with its message dispatcher and a context around it.
struct Harness {
  std::unique_ptr<QObject> dispatcher = std::make_unique<QObject>();
  std::shared_ptr<MainWindow> window;
  HubContext ctx;
  explicit Harness(bool with_window = true);
  ~Harness();
  AppState& state() { return window->state(); }
  std::vector<std::string> stored_ids() const;
  // Runs `task` on the runtime while the window thread keeps handling messages.
  bool run(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(90));
  // Handles window messages until `done` holds (or the limit passes).
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
};

// Serves the fixture catalog, feeds, notes and icons; counts requests per path.
struct FixtureServer {
  TestServer server;
  std::mutex mutex;
  std::map<std::string, int> hits;
  std::map<std::string, std::string> overrides;  // path -> body served instead of the fixture
  std::set<std::string> gone;                     // paths that answer 404
  FixtureServer();
  std::string base() const { return server.url(); }
  int hits_of(const std::string& path);
  void set(const std::string& path, std::string body);
  void remove(const std::string& path);
};

}  // namespace hub::test

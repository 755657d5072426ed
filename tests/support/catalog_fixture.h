#pragma once
// Shared pieces of the catalog tests: a temporary HOME with installed
// bundles, the fixture server, and a context whose events are recorded.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/hub_context.h"
#include "recording_events.h"
#include "runtime/logging.h"
#include "saved_env.h"
#include "temp_dir.h"
#include "test_server.h"
#include "updates/catalog_events.h"
#include "wait_until.h"

namespace hub::test {

// Replaces every "@BASE@" in `text`.
std::string with_base(std::string text, const std::string& base);
std::string fixture(const std::string& relative);

// Writes Contents/Info.plist of ~/Applications/<bundle> (XML or binary).
// `version` empty optional: no CFBundleShortVersionString; `as_number`: stored as an integer.
void install_bundle(const std::filesystem::path& home, const std::string& bundle,
                    const std::optional<std::string>& version, bool binary = false, bool as_number = false);

// {CFBundleShortVersionString: "1.0", Deep: [[[…]]]} with `levels` arrays
// nested in one another, written by hand (libplist's writers recurse as deep
// as its parsers): binary, the innermost array holding the outermost when
// `loop`, or XML.
std::string deep_binary_plist(std::size_t levels, bool loop = false);
std::string deep_xml_plist(std::size_t levels);

std::string png_image(int w, int h);

// The bundles the fixture catalog's applications find installed under `home`.
void install_fixture_bundles(const std::filesystem::path& home);

// What a check of each application of the fixture catalog finds, in catalog
// order, with the bundles of install_fixture_bundles.
struct FixtureApp {
  const char* id;
  std::optional<AppStatus> status;  // none: a plug-in, only a download
  const char* message;
  const char* installed;
  const char* latest;
  const char* download;  // path on the fixture server
};
const std::vector<FixtureApp>& fixture_apps();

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

// A manifest of two applications, "kept" (checked against a feed that is
// missing) and "nowhere" (no feed), in either order.
inline std::string kept_and_nowhere(const std::string& base, bool nowhere_first) {
  const std::string kept =
      "<app id=\"kept\" name=\"Vantrel Kept\"><feed platform=\"macos\" url=\"" + base + "/feeds/missing.xml\"/></app>";
  const std::string nowhere = "<app id=\"nowhere\" name=\"Vantrel Nowhere\"/>";
  return "<manifest version=\"1\">" + (nowhere_first ? nowhere + kept : kept + nowhere) + "</manifest>";
}

// The ids of the context's stored catalog, in order.
std::vector<std::string> stored_ids(const HubContext& ctx);

// A context on a runtime of its own, whose events are recorded.
struct Harness {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  HubContext ctx;
  Harness();
  ~Harness();
  std::vector<std::string> stored_ids() const { return test::stored_ids(ctx); }
  // Runs `task` on the runtime and waits for its end.
  bool run(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(90));
};

// Serves the fixture catalog, feeds, notes and icons; counts requests per path.
struct FixtureServer {
  TestServer server;
  std::mutex mutex;
  std::map<std::string, int> hits;
  std::map<std::string, std::string> overrides;  // path -> body served instead of the fixture
  std::set<std::string> gone;                    // paths that answer 404
  std::set<std::string> held;                    // paths whose answer waits for release()
  std::condition_variable released;
  FixtureServer();
  // Stops serving before the maps its handler uses are gone.
  ~FixtureServer();
  std::string base() const { return server.url(); }
  int hits_of(const std::string& path);
  void set(const std::string& path, std::string body);
  void remove(const std::string& path);
  // Requests for `path` wait (at most a minute) until it is released.
  void hold(const std::string& path);
  void release(const std::string& path);
};

}  // namespace hub::test

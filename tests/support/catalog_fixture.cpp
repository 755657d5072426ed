/*
 * Test support for the catalog tests: it builds fake installed bundles and plists under a
 * temporary HOME, captures log lines, runs coroutine tasks on a runtime of their own, and serves
 * fixture files over HTTP. The fixture server's handler reads the `overrides`, `gone` and `held`
 * sets and the `hits` counter under one mutex, and the test's hold, release, set and remove calls
 * change them from other threads. Served bodies go through with_base, so fixture files can name
 * the server's own address before its port is known. install_fixture_bundles and fixture_apps
 * describe the same bundles, which keeps their expected statuses in step.
 */
#include "catalog_fixture.h"

#include <plist/plist.h>

#include <QBuffer>
#include <QImage>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "runtime/runtime.h"

namespace hub::test {

namespace fs = std::filesystem;

std::string with_base(std::string text, const std::string& base) {
  const std::string key = "@BASE@";
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + base.size()))
    text.replace(pos, key.size(), base);
  return text;
}

std::string fixture(const std::string& relative) { return read_file(fs::path(HUB_TEST_FIXTURES) / relative); }

void install_bundle(const fs::path& home, const std::string& bundle, const std::optional<std::string>& version,
                    bool binary, bool as_number) {
  fs::path contents = home / "Applications" / bundle / "Contents";
  fs::create_directories(contents / "MacOS");
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(("com.example." + bundle).c_str()));
  // CFBundleVersion is always "77", so only the short version string differs between bundles.
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("77"));
  if (version) {
    plist_dict_set_item(dict, "CFBundleShortVersionString",
                        as_number ? plist_new_uint(std::stoull(*version)) : plist_new_string(version->c_str()));
  }
  char* data = nullptr;
  uint32_t len = 0;
  if (binary) plist_to_bin(dict, &data, &len);
  else plist_to_xml(dict, &data, &len);
  write_file(contents / "Info.plist", std::string(data, len));
  // The serialized buffer is allocated by libplist and released here with std::free.
  std::free(data);
  plist_free(dict);
}

std::string deep_binary_plist(std::size_t levels, bool loop) {
  // Object 0 is the root dict, objects 1 to 3 are its strings, and objects 4 and up are the
  // arrays, one per level.
  const std::size_t objects = 4 + levels;
  const auto bytes_for = [](std::uint64_t v) {
    unsigned n = 1;
    while (n < 8 && v >> (8 * n)) ++n;
    return n;
  };
  const unsigned ref_size = bytes_for(objects);
  const auto be = [](std::uint64_t v, unsigned size) {
    std::string out;
    for (unsigned k = size; k-- > 0;) out += static_cast<char>(v >> (8 * k));
    return out;
  };
  const auto ascii = [](const std::string& text) {
    return std::string("\x5F\x10", 2) + static_cast<char>(text.size()) + text;
  };
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.push_back(out.size());
  // The root dict has two entries: keys are objects 1 and 3 and values are objects 2 and 4, so
  // "Deep" maps to the first array.
  out += "\xD2" + be(1, ref_size) + be(3, ref_size) + be(2, ref_size) + be(4, ref_size);
  for (const char* text : {"CFBundleShortVersionString", "1.0", "Deep"}) {
    offsets.push_back(out.size());
    out += ascii(text);
  }
  for (std::size_t i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    // Array i holds only object 5+i, the next array. The last array is empty, or with `loop` it
    // points back to object 4, which makes a cycle.
    if (i + 1 < levels) out += "\xA1" + be(5 + i, ref_size);
    else if (loop) out += "\xA1" + be(4, ref_size);
    else out += '\xA0';
  }
  const std::uint64_t table = out.size();
  const unsigned offset_size = bytes_for(table);
  for (std::uint64_t o : offsets) out += be(o, offset_size);
  // The trailer gives the offset and reference sizes, then three 8-byte big-endian fields: the
  // object count, the top object (0) and where the offset table starts.
  out += std::string(6, '\0') + static_cast<char>(offset_size) + static_cast<char>(ref_size);
  return out + be(objects, 8) + be(0, 8) + be(table, 8);
}

std::string deep_xml_plist(std::size_t levels) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleShortVersionString</key><string>1.0</string><key>Deep</key>";
  // Each level adds "<array>" (7 characters) and "</array>" (8), which is the 15 per level
  // reserved.
  out.reserve(out.size() + levels * 15 + 20);
  for (std::size_t i = 0; i < levels; ++i) out += "<array>";
  for (std::size_t i = 0; i < levels; ++i) out += "</array>";
  return out + "</dict></plist>\n";
}

std::string png_image(int w, int h) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(QColor(30, 120, 200, 255));
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return std::string(bytes.constData(), size_t(bytes.size()));
}

void install_fixture_bundles(const fs::path& home) {
  install_bundle(home, "Vantrel Nowhere.app", "5.0");
  install_bundle(home, "Vantrel Kept.app", "1.0");
  // An empty string still writes the key, unlike std::nullopt, which leaves it out.
  install_bundle(home, "Vantrel Blank.app", "");
  install_bundle(home, "VantrelOlder.app", "1.4.0");  // found under the name without spaces
  install_bundle(home, "Vantrel Equal.app", "2.0", /*binary=*/true);
  install_bundle(home, "Vantrel Textual.app", "build 7");
  install_bundle(home, "Vantrel Textsame.app", " build 8 ");
  install_bundle(home, "Vantrel Prerelease.app", "1.2.3", true);
  install_bundle(home, "Vantrel Broken.app", "3.0");
  install_bundle(home, "Vantrel Numeric.app", "4", false, /*as_number=*/true);
  install_bundle(home, "Plug.app", "9.9");  // never read: a plug-in
}

const std::vector<FixtureApp>& fixture_apps() {
  // The entries follow the order of the fixture manifest, and the installed versions match
  // install_fixture_bundles above.
  static const std::vector<FixtureApp> apps = {
      {"nowhere", AppStatus::Unavailable, "Not available on macOS", "5.0", "", ""},
      {"unpublished", AppStatus::Unavailable, "No release published yet", "", "", ""},
      {"kept", AppStatus::Installed, "", "1.0", "", ""},
      {"fresh", AppStatus::Available, "", "", "1.5", ""},
      {"blank", AppStatus::Installed, "", "", "1.5", ""},
      {"older", AppStatus::UpdateAvailable, "", "1.4.0", "1.5", ""},
      {"equal", AppStatus::Installed, "", "2.0", "v2.0.0", ""},
      {"textual", AppStatus::UpdateAvailable, "", "build 7", "build 8", ""},
      {"textsame", AppStatus::Installed, "", " build 8 ", "build 8", ""},
      {"prerelease", AppStatus::Installed, "", "1.2.3", "1.2.3-beta", ""},
      {"broken", AppStatus::Installed, "", "3.0", "", ""},
      {"numeric", AppStatus::Available, "", "", "1.5", ""},
      {"plugin", std::nullopt, "", "", "", "/downloads/plug.zip"},
      {"anyplug", std::nullopt, "", "", "", "/downloads/any.zip"},
  };
  return apps;
}

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) old = h;
  // The old value is kept so the destructor can restore it.
  setenv("HOME", dir.path().c_str(), 1);
}
TempHome::~TempHome() { setenv("HOME", old.c_str(), 1); }

LogCapture::LogCapture() {
  log::init_with(
      log::Filter::info(), std::nullopt,
      [sink = sink](const log::Event& e) {
        std::lock_guard lock(sink->mutex);
        sink->lines.push_back({e.level, std::string(e.target), std::string(e.message)});
      },
      false);
}

// Installs a sink that does nothing, so later log lines no longer reach this capture.
LogCapture::~LogCapture() { log::init_with(log::Filter::info(), std::nullopt, {}, false); }

std::vector<LogCapture::Line> LogCapture::take() {
  std::lock_guard lock(sink->mutex);
  // Hands back the collected lines and leaves the sink empty, so each call returns only the lines
  // logged since the last one.
  return std::exchange(sink->lines, {});
}

std::vector<std::string> stored_ids(const HubContext& ctx) {
  std::vector<std::string> ids;
  for (const auto& r : ctx.catalog_copy()) ids.push_back(r.id);
  return ids;
}

Harness::Harness() {
  ctx = HubContext::create(std::make_shared<TaskRuntime>(), HttpClient::create(HttpClient::default_settings()).value(),
                           recorded(events));
}

Harness::~Harness() {
  ctx.runtime->shutdown();
  // As the program does at its end: tasks that did not finish are abandoned,
  // still holding the runtime, which stays for the rest of the process.
  static auto* retired = new std::vector<RuntimeHandle>;
  retired->push_back(ctx.runtime);
}

bool Harness::run(Task<void> task, std::chrono::seconds limit) {
  // The flag is shared with the completion handler, which may run after a timed-out wait has
  // returned; the exception pointer is ignored, so a throwing task still counts as finished.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ctx.runtime->executor(), std::move(task), [finished](std::exception_ptr) { *finished = true; });
  return wait_until([finished] { return finished->load(); }, limit);
}

FixtureServer::FixtureServer() {
  server.server().set_keep_alive_timeout(1);  // clients left open by abandoned tasks do not hold up the stop
  server.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    bool found = false;
    {
      std::unique_lock lock(mutex);
      // The request is counted before it can wait, so hits_of also sees requests that are still
      // held.
      ++hits[req.path];
      // The wait ends after a minute even if the path is never released, and the request then goes
      // on as normal.
      released.wait_for(lock, std::chrono::minutes(1), [&] { return !held.count(req.path); });
      if (gone.count(req.path)) {
        res.status = 404;
        return;
      }
      // An override comes before the built-in paths and is served for any path, including ones the
      // fixtures lack.
      if (auto it = overrides.find(req.path); it != overrides.end()) {
        body = it->second;
        found = true;
      }
    }
    if (!found) {
      if (req.path == "/appcast/manifest.xml") {
        body = fixture("catalog/manifest.xml");
        found = true;
      } else if (req.path.rfind("/feeds/", 0) == 0 || req.path.rfind("/notes/", 0) == 0) {
        fs::path p = fs::path(HUB_TEST_FIXTURES) / "catalog" / req.path.substr(1);
        // Paths containing ".." get a 404 rather than being read from outside the fixture folder.
        if (req.path.find("..") == std::string::npos && fs::exists(p)) {
          body = read_file(p);
          found = true;
        }
      } else if (req.path == "/icons/big.png") {
        body = png_image(256, 256);
        found = true;
      } else if (req.path == "/icons/page.html") {
        body = "<html>not an image</html>";
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // The base is substituted outside the lock, in fixture and override bodies alike.
    res.set_content(with_base(body, base()), "application/octet-stream");
  });
  server.start();
}

int FixtureServer::hits_of(const std::string& path) {
  std::lock_guard lock(mutex);
  // operator[] records a zero count for a path never requested.
  return hits[path];
}

void FixtureServer::remove(const std::string& path) {
  std::lock_guard lock(mutex);
  gone.insert(path);
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard lock(mutex);
    // Clearing the held set and waking the waiters lets handlers stuck in hold finish before
    // server.stop() waits on them.
    held.clear();
  }
  released.notify_all();
  server.stop();
}

void FixtureServer::hold(const std::string& path) {
  std::lock_guard lock(mutex);
  held.insert(path);
}

void FixtureServer::release(const std::string& path) {
  {
    std::lock_guard lock(mutex);
    held.erase(path);
  }
  // Notifying after the lock is dropped lets woken handlers take the mutex at once.
  released.notify_all();
}

void FixtureServer::set(const std::string& path, std::string body) {
  std::lock_guard lock(mutex);
  overrides[path] = std::move(body);
}

}  // namespace hub::test

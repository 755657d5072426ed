#include "catalog_fixture.h"

#include <QBuffer>
#include <plist/plist.h>

#include <fstream>
#include <thread>

#include "window/window_message.h"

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
  std::free(data);
  plist_free(dict);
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

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) old = h;
  setenv("HOME", dir.path().c_str(), 1);
}
TempHome::~TempHome() { setenv("HOME", old.c_str(), 1); }

LogCapture::LogCapture() {
  log::init_with(log::Filter::info(), std::nullopt,
                 [sink = sink](const log::Event& e) {
                   std::lock_guard lock(sink->mutex);
                   sink->lines.push_back({e.level, std::string(e.target), std::string(e.message)});
                 },
                 false);
}

LogCapture::~LogCapture() { log::init_with(log::Filter::info(), std::nullopt, {}, false); }

std::vector<LogCapture::Line> LogCapture::take() {
  std::lock_guard lock(sink->mutex);
  return std::exchange(sink->lines, {});
}

Harness::Harness(bool with_window) {
  if (with_window) {
    auto built = MainWindow::create();
    if (built.ok()) window = std::move(built.value());
  }
  install_window_dispatcher(dispatcher.get());
  ctx = HubContext::create(std::make_shared<TaskRuntime>(), HttpClient::create(HttpClient::default_settings()).value(),
                           window);
}

Harness::~Harness() {
  remove_window_dispatcher();
  ctx.runtime->shutdown();
  // As the program does at its end: tasks that did not finish are abandoned,
  // still holding the runtime, which stays for the rest of the process.
  static auto* retired = new std::vector<RuntimeHandle>;
  retired->push_back(ctx.runtime);
  dispatcher.reset();
}

std::vector<std::string> Harness::stored_ids() const {
  std::vector<std::string> ids;
  for (const auto& r : ctx.catalog_copy()) ids.push_back(r.id);
  return ids;
}

bool Harness::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QCoreApplication::processEvents();  // what the task posted last
  return true;
}

bool Harness::run(Task<void> task, std::chrono::seconds limit) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ctx.runtime->executor(), std::move(task), [finished](std::exception_ptr) { *finished = true; });
  return pump_until([finished] { return finished->load(); }, limit);
}

FixtureServer::FixtureServer() {
  server.server().set_keep_alive_timeout(1);  // clients left open by abandoned tasks do not hold up the stop
  server.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    bool found = false;
    {
      std::lock_guard lock(mutex);
      ++hits[req.path];
      if (gone.count(req.path)) {
        res.status = 404;
        return;
      }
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
    res.set_content(with_base(body, base()), "application/octet-stream");
  });
  server.start();
}

int FixtureServer::hits_of(const std::string& path) {
  std::lock_guard lock(mutex);
  return hits[path];
}

void FixtureServer::remove(const std::string& path) {
  std::lock_guard lock(mutex);
  gone.insert(path);
}

void FixtureServer::set(const std::string& path, std::string body) {
  std::lock_guard lock(mutex);
  overrides[path] = std::move(body);
}

}  // namespace hub::test

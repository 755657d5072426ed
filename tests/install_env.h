#pragma once
// The setting of an install test: a home, a temporary and an applications
// folder of its own, the stand-in tools, a release key, a local server, and a
// two-application catalog ("example" at position 0, the plug-in "plug" at 1).
// The test builds the context with the events it wants to see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "catalog/hub_context.h"
#include "installer_fixtures.h"
#include "saved_env.h"
#include "test_server.h"

namespace hub::test {

class InstallEnv : public ::testing::Test {
 protected:
  SavedEnv env;
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path tmp = dir.path() / "tmp";
  fs::path apps = dir.path() / "Applications";
  fs::path fixtures = dir.path() / "fixtures";
  fs::path tool_log = dir.path() / "tools.log";
  fs::path open_log = dir.path() / "open.log";
  SigningKey key;
  TestServer server;
  HubContext ctx;

  // Derived fixtures call this first and return when it skipped.
  void SetUp() override {
#ifndef HUB_TEST_OVERRIDES
    GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
    for (const auto& d : {home, tmp, apps, fixtures}) fs::create_directories(d);
    env.set("HOME", home.string());
    env.set("TMPDIR", tmp.string());
    env.set("VANTREL_HUB_APPLICATIONS_DIR", apps.string());
    env.set("VANTREL_HUB_RELEASE_PUBLIC_KEY", key.public_key());
    // A file manager that does nothing.
    use_stand_in_tools(env, dir.path() / "bin", tool_log, open_log, {"xdg-open"});
  }

  void make_context(HubEvents events) {
    ctx = HubContext::create(std::make_shared<TaskRuntime>(),
                             HttpClient::create(HttpClient::default_settings()).value(), std::move(events));
    AppRecord example;
    example.id = "example";
    example.name = "Example";
    example.bundle_name = "Example.app";
    AppRecord plug;
    plug.id = "plug";
    plug.name = "Plug";
    plug.bundle_name = "Plug.app";
    ctx.catalog->records = {example, plug};
  }

  void TearDown() override {
    if (ctx.runtime) ctx.runtime->shutdown();
    ctx = HubContext{};  // the client's idle connections close before the server stops
    server.stop();
  }

  void set_release(const std::string& path, std::optional<std::string> signature,
                   std::optional<std::string> type = std::nullopt) {
    FeedEntry e;
    e.version = "9.9";
    e.url = server.url(path);
    e.ed_signature = std::move(signature);
    e.type = std::move(type);
    std::lock_guard lock(ctx.feeds->mutex);
    ctx.feeds->entries["example"] = e;
  }

  void set_plug_in_url(const std::string& path) {
    std::lock_guard lock(ctx.catalog->mutex);
    ctx.catalog->records[1].download_url = server.url(path);
  }

  std::string zip_of_bundle(const std::string& version, bool binary = false, const std::string& name = "Example.app") {
    fs::path src = fixtures / ("src-" + version);
    fs::remove_all(src);
    fs::path bundle = make_bundle(src, name, version, binary);
    fs::path zip = fixtures / ("Example-" + version + ".zip");
    fs::remove(zip);
    zip_folder(bundle, zip);
    return read_file(zip);
  }

  // The staging folder's entries, a download shown by its own name (each run
  // downloads into a "dl-<pid>-…" folder of its own, listed itself only when
  // it is left empty).
  std::vector<std::string> staging_entries() {
    std::vector<std::string> out;
    const auto listing = tree_listing(tmp / "VantrelHub");
    for (const std::string& entry : listing) {
      const auto slash = entry.find('/');
      if (!entry.starts_with("dl-")) out.push_back(entry);
      else if (slash != std::string::npos) out.push_back(entry.substr(slash + 1));
      else if (std::none_of(listing.begin(), listing.end(),
                            [&](const std::string& e) { return e.starts_with(entry + "/"); }))
        out.push_back(entry);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> tool_lines() { return read_lines(tool_log); }
};

}  // namespace hub::test

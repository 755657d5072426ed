// Catalog runs and release notes end to end through the real window: tile
// rows, the refresh flag and the overlay's properties.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>

#include "app/handlers.h"
#include "catalog_fixture.h"
#include "runtime/runtime.h"
#include "updates/catalog_loader.h"
#include "updates/icon_cache.h"
#include "updates/release_note_events.h"
#include "window/tiles.h"
#include "window_harness.h"

using namespace hub;
using namespace hub::test;

namespace {

const TileRow* row_of(AppState& s, const std::string& id) {
  for (int i = 0; i < s.tiles()->count(); ++i)
    if (const TileRow* r = s.tiles()->row(i); r->app_id.toStdString() == id) return r;
  return nullptr;
}

class CatalogWindow : public ::testing::Test {
 protected:
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  WindowHarness h;

  void SetUp() override {
    ASSERT_TRUE(h.window);
    register_handlers(h.state(), h.ctx);
    install_fixture_bundles(home.path());
  }

  void load() { ASSERT_TRUE(h.run(load_catalog_from(h.ctx, fixtures.base()))); }
};

}  // namespace

TEST_F(CatalogWindow, EveryTileReachesItsState) {
  QSignalSpy refreshing(&h.state(), &AppState::catalog_refreshing_changed);
  load();
  const std::string base = fixtures.base();
  const auto& apps = fixture_apps();
  ASSERT_EQ(h.state().tiles()->count(), int(apps.size()));
  for (size_t i = 0; i < apps.size(); ++i) {
    const auto& e = apps[i];
    const TileRow* r = h.state().tiles()->row(int(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->app_id.toStdString(), e.id);
    EXPECT_EQ(r->state, int(e.status ? tile_state_of(*e.status) : TileState::DownloadOnly)) << e.id;
    EXPECT_EQ(r->message.toStdString(), e.message) << e.id;
    EXPECT_EQ(r->installed_version.toStdString(), e.installed) << e.id;
    EXPECT_EQ(r->latest_version.toStdString(), e.latest) << e.id;
    if (*e.download) { EXPECT_EQ(r->download_url.toStdString(), base + e.download) << e.id; }
  }
  EXPECT_EQ(row_of(h.state(), "fresh")->release_notes_link.toStdString(), base + "/notes/fresh.html");
  EXPECT_TRUE(row_of(h.state(), "equal")->release_notes_link.isEmpty());

  // The fetched icon replaces the built-in one; the plug-in keeps its built-in icon.
  const TileRow* fresh = row_of(h.state(), "fresh");
  const std::string icon_name = "fresh-" + icon_cache_key(base + "/icons/big.png") + ".png";
  EXPECT_TRUE(fresh->icon.endsWith(QString::fromStdString(icon_name))) << fresh->icon.toStdString();
  EXPECT_TRUE(row_of(h.state(), "plugin")->icon.endsWith("plugin.bundled.png"))
      << row_of(h.state(), "plugin")->icon.toStdString();

  // The flag went up and down once.
  EXPECT_FALSE(h.state().catalog_refreshing());
  EXPECT_EQ(refreshing.count(), 2);
}

TEST_F(CatalogWindow, TilesRebuiltOnlyWhenIdsChange) {
  load();
  QSignalSpy resets(h.state().tiles(), &QAbstractItemModel::modelReset);

  // Same ids: the tiles stay.
  load();
  EXPECT_EQ(resets.count(), 0);

  // Same ids in another order: rebuilt in that order.
  const std::string base = fixtures.base();
  fixtures.set("/appcast/manifest.xml", kept_and_nowhere(base, false));
  load();
  fixtures.set("/appcast/manifest.xml", kept_and_nowhere(base, true));
  resets.clear();
  load();
  EXPECT_EQ(resets.count(), 1);
  ASSERT_EQ(h.state().tiles()->count(), 2);
  EXPECT_EQ(h.state().tiles()->row(0)->app_id, "nowhere");
  EXPECT_EQ(h.state().tiles()->row(1)->state, int(TileState::Installed));
}

TEST_F(CatalogWindow, ReleaseNotesThroughTheHandlers) {
  load();
  AppState& s = h.state();
  struct Case {
    const char* id;
    std::string title;
    std::vector<ReleaseNoteLine> lines;
  } cases[] = {
      {"fresh",
       "Fresh 1.5",
       {{"body{font:14px}", 1}, {"What's new", 0}, {"Faster start", 2}, {"Fixed & improved sync", 2}, {"Thanks!", 1}}},
      {"equal", "Equal v2.0.0", {{"No release notes available.", 1}}},
      {"prerelease", "Prerelease 1.2.3-beta", {{"Could not load release notes.", 1}}},
  };
  for (const auto& c : cases) {
    s.show_release_notes(QString::fromUtf8(c.id));
    // The opening state comes first.
    ASSERT_TRUE(h.pump_until([&] { return s.release_notes_open(); }));
    ASSERT_TRUE(h.pump_until([&] { return !s.release_notes_loading(); })) << c.id;
    EXPECT_TRUE(s.release_notes_open());
    EXPECT_EQ(s.release_notes_title().toStdString(), c.title);
    EXPECT_EQ(s.release_notes_lines()->lines(), c.lines) << c.id;
    s.close_release_notes();
    ASSERT_TRUE(h.pump_until([&] { return !s.release_notes_open(); }));
    EXPECT_TRUE(s.release_notes_title().isEmpty());
    EXPECT_EQ(s.release_notes_lines()->count(), 0);
  }
  // An unknown id does nothing at all.
  s.show_release_notes("nope");
  QCoreApplication::processEvents();
  EXPECT_FALSE(s.release_notes_open());
}

namespace {

// Counts the results the tasks report on their way to the window.
struct CountedNotes final : ReleaseNotesEvents {
  std::shared_ptr<ReleaseNotesEvents> window;
  std::atomic<int> results{0};
  explicit CountedNotes(std::shared_ptr<ReleaseNotesEvents> w) : window(std::move(w)) {}
  std::uint64_t on_loading(std::string title) override { return window->on_loading(std::move(title)); }
  void on_loaded(std::uint64_t request, std::string title, std::vector<NoteLine> lines) override {
    window->on_loaded(request, std::move(title), std::move(lines));
    ++results;
  }
  void on_closed() override { window->on_closed(); }
};

}  // namespace

// A page that comes late is shown only while the overlay still shows its
// request: it neither opens a closed overlay nor replaces another tile's notes.
TEST_F(CatalogWindow, LatePagesShowOnlyForTheRequestShown) {
  load();
  auto counted = std::make_shared<CountedNotes>(h.ctx.events.get<ReleaseNotesEvents>());
  h.ctx.events.set<ReleaseNotesEvents>(counted);
  register_handlers(h.state(), h.ctx);
  AppState& s = h.state();
  const std::string page = "/notes/fresh.html";
  const std::vector<ReleaseNoteLine> fresh_lines = {
      {"body{font:14px}", 1}, {"What's new", 0}, {"Faster start", 2}, {"Fixed & improved sync", 2}, {"Thanks!", 1}};
  const std::vector<ReleaseNoteLine> no_notes = {{"No release notes available.", 1}};

  // Closed while the page loads: it stays closed when the page comes.
  fixtures.hold(page);
  s.show_release_notes("fresh");
  ASSERT_TRUE(h.pump_until([&] { return s.release_notes_open() && fixtures.hits_of(page) == 1; }));
  s.close_release_notes();
  ASSERT_TRUE(h.pump_until([&] { return !s.release_notes_open(); }));
  fixtures.release(page);
  ASSERT_TRUE(h.pump_until([&] { return counted->results == 1; }));
  EXPECT_FALSE(s.release_notes_open());
  EXPECT_TRUE(s.release_notes_title().isEmpty());
  EXPECT_EQ(s.release_notes_lines()->count(), 0);

  // A slow page of one tile while another tile's notes are read: they stay.
  fixtures.hold(page);
  s.show_release_notes("fresh");
  ASSERT_TRUE(h.pump_until([&] { return fixtures.hits_of(page) == 2; }));
  s.show_release_notes("equal");
  ASSERT_TRUE(h.pump_until([&] { return counted->results == 2; }));
  EXPECT_EQ(s.release_notes_title().toStdString(), "Equal v2.0.0");
  fixtures.release(page);
  ASSERT_TRUE(h.pump_until([&] { return counted->results == 3; }));
  EXPECT_TRUE(s.release_notes_open());
  EXPECT_FALSE(s.release_notes_loading());
  EXPECT_EQ(s.release_notes_title().toStdString(), "Equal v2.0.0");
  EXPECT_EQ(s.release_notes_lines()->lines(), no_notes);

  // The page of the request shown still shows.
  s.show_release_notes("fresh");
  ASSERT_TRUE(h.pump_until([&] { return counted->results == 4; }));
  EXPECT_EQ(s.release_notes_title().toStdString(), "Fresh 1.5");
  EXPECT_EQ(s.release_notes_lines()->lines(), fresh_lines);
}

TEST(CatalogWithoutWindow, ChangedIdsFinishWithoutTheWindow) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  WindowHarness h(/*with_window=*/false);
  ASSERT_TRUE(h.run(load_catalog_from(h.ctx, fixtures.base())));
  EXPECT_EQ(stored_ids(h.ctx).size(), 14u);
  EXPECT_TRUE(h.ctx.feed_for("fresh"));
}

TEST(ReloadHandler, StartsACatalogRun) {
  // The handler uses the build's endpoint; only the flag is observed here.
  NoOutsideNetwork no_network;
  TempHome home;
  WindowHarness h;
  h.state().set_reload_catalog_handler([ctx = h.ctx] { on_reload_catalog(ctx); });
  h.state().reload_catalog();
  ASSERT_TRUE(h.pump_until([&] { return h.state().catalog_refreshing(); }));
  ASSERT_TRUE(h.pump_until([&] { return !h.state().catalog_refreshing(); }));
  EXPECT_FALSE(stored_ids(h.ctx).empty());  // the built-in catalog
}

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "window/catalog_loader.h"
#include "catalog/icons.h"
#include "catalog/manifest.h"
#include "window/release_notes.h"
#include "app/startup.h"
#include "runtime/http_client.h"

using namespace hub;
using namespace hub::test;

namespace {

struct Expect {
  const char* id;
  TileState state;
  const char* message;
  const char* installed;
  const char* latest;
  const char* download;
};

const TileRow* row_of(AppState& s, const std::string& id) {
  for (const auto& r : s.tiles()->rows())
    if (r.app_id.toStdString() == id) return &r;
  return nullptr;
}

// Routes every request except those to 127.0.0.1 to a closed port, so the
// built-in catalog's real addresses are never contacted.
struct NoOutsideNetwork {
  NoOutsideNetwork() {
    setenv("all_proxy", "http://127.0.0.1:9", 1);
    setenv("no_proxy", "127.0.0.1", 1);
  }
  ~NoOutsideNetwork() {
    unsetenv("all_proxy");
    unsetenv("no_proxy");
  }
};

class CatalogTest : public ::testing::Test {
 protected:
  NoOutsideNetwork no_network;
  TempHome home;
  LogCapture logs;
  FixtureServer fixtures;
  Harness h;

  void SetUp() override {
    ASSERT_TRUE(h.window);
    register_handlers(h.state(), h.ctx);
    install_bundle(home.path(), "Vantrel Nowhere.app", "5.0");
    install_bundle(home.path(), "Vantrel Kept.app", "1.0");
    install_bundle(home.path(), "Vantrel Blank.app", "");
    install_bundle(home.path(), "VantrelOlder.app", "1.4.0");  // found under the name without spaces
    install_bundle(home.path(), "Vantrel Equal.app", "2.0", /*binary=*/true);
    install_bundle(home.path(), "Vantrel Textual.app", "build 7");
    install_bundle(home.path(), "Vantrel Textsame.app", " build 8 ");
    install_bundle(home.path(), "Vantrel Prerelease.app", "1.2.3", true);
    install_bundle(home.path(), "Vantrel Broken.app", "3.0");
    install_bundle(home.path(), "Vantrel Numeric.app", "4", false, /*as_number=*/true);
    install_bundle(home.path(), "Plug.app", "9.9");  // never read: a plug-in
  }

  void load() { ASSERT_TRUE(h.run(load_catalog_from(h.ctx, fixtures.base()))); }

  // The fixture at `relative` with the server's address filled in, made
  // `size` bytes long by a comment after its end.
  std::string padded_fixture(const std::string& relative, std::uint64_t size) {
    std::string text = with_base(fixture(relative), fixtures.base()) + "<!--";
    text.append(size - text.size() - 3, ' ');
    return text + "-->";
  }
};

}  // namespace

TEST_F(CatalogTest, EveryTileReachesItsState) {
  QSignalSpy refreshing(&h.state(), &AppState::catalog_refreshing_changed);
  load();
  const std::string base = fixtures.base();
  const Expect table[] = {
      {"nowhere", TileState::Unavailable, "Not available on macOS", "5.0", "", ""},
      {"unpublished", TileState::Unavailable, "No release published yet", "", "", ""},
      {"kept", TileState::Installed, "", "1.0", "", ""},
      {"fresh", TileState::Available, "", "", "1.5", ""},
      {"blank", TileState::Installed, "", "", "1.5", ""},
      {"older", TileState::UpdateAvailable, "", "1.4.0", "1.5", ""},
      {"equal", TileState::Installed, "", "2.0", "v2.0.0", ""},
      {"textual", TileState::UpdateAvailable, "", "build 7", "build 8", ""},
      {"textsame", TileState::Installed, "", " build 8 ", "build 8", ""},
      {"prerelease", TileState::Installed, "", "1.2.3", "1.2.3-beta", ""},
      {"broken", TileState::Installed, "", "3.0", "", ""},
      {"numeric", TileState::Available, "", "", "1.5", ""},
      {"plugin", TileState::DownloadOnly, "", "", "", "/downloads/plug.zip"},
      {"anyplug", TileState::DownloadOnly, "", "", "", "/downloads/any.zip"},
  };
  ASSERT_EQ(h.state().tiles()->count(), int(std::size(table)));
  for (size_t i = 0; i < std::size(table); ++i) {
    const auto& e = table[i];
    const TileRow* r = h.state().tiles()->row(int(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->app_id.toStdString(), e.id);
    EXPECT_EQ(r->state, int(e.state)) << e.id;
    EXPECT_EQ(r->message.toStdString(), e.message) << e.id;
    EXPECT_EQ(r->installed_version.toStdString(), e.installed) << e.id;
    EXPECT_EQ(r->latest_version.toStdString(), e.latest) << e.id;
    if (*e.download) {
      EXPECT_EQ(r->download_url.toStdString(), base + e.download) << e.id;
    }
  }
  // The release-notes link comes from the entry; an empty link stays empty.
  EXPECT_EQ(row_of(h.state(), "fresh")->release_notes_link.toStdString(), base + "/notes/fresh.html");
  EXPECT_TRUE(row_of(h.state(), "equal")->release_notes_link.isEmpty());

  // Icons: the fetched one is scaled into the cache; a page that is not an
  // image leaves the tile with its built-in icon.
  const TileRow* fresh = row_of(h.state(), "fresh");
  const std::string icon_name = "fresh-" + icon_cache_key(base + "/icons/big.png") + ".png";
  EXPECT_TRUE(fresh->icon.endsWith(QString::fromStdString(icon_name))) << fresh->icon.toStdString();
  EXPECT_EQ(QImage(QString::fromStdString((home.path() / "Library/Caches/VantrelHub/icons" / icon_name).string())).size(),
            QSize(128, 128));
  EXPECT_TRUE(row_of(h.state(), "plugin")->icon.endsWith("plugin.bundled.png")) << row_of(h.state(), "plugin")->icon.toStdString();

  // Feed results: one entry per application whose feed gave a release.
  auto entry = h.ctx.feed_for("fresh");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, base + "/downloads/fresh-1.5.zip");
  EXPECT_EQ(entry->ed_signature, std::optional<std::string>("c2lnbmF0dXJl"));
  EXPECT_FALSE(h.ctx.feed_for("kept"));
  EXPECT_FALSE(h.ctx.feed_for("broken"));
  EXPECT_FALSE(h.ctx.feed_for("plugin"));

  // The flag went up and down once; one INFO line.
  EXPECT_FALSE(h.state().catalog_refreshing());
  EXPECT_EQ(refreshing.count(), 2);
  auto lines = logs.take();
  bool info = false;
  for (const auto& l : lines)
    if (l.target == "VantrelHub::manifest") {
      EXPECT_EQ(l.level, log::Level::Info);
      EXPECT_EQ(l.message, "loaded 14 apps from remote manifest");
      info = true;
    }
  EXPECT_TRUE(info);
  // Icons already in the cache are not fetched again.
  EXPECT_EQ(fixtures.hits_of("/icons/big.png"), 1);
  load();
  EXPECT_EQ(fixtures.hits_of("/icons/big.png"), 1);
}

TEST_F(CatalogTest, TilesRebuiltOnlyWhenIdsChange) {
  load();
  QSignalSpy resets(h.state().tiles(), &QAbstractItemModel::modelReset);
  const auto first_ids = h.stored_ids();

  // Same ids, changed feed URL: nothing is replaced, checks still run.
  const std::string base = fixtures.base();
  std::string changed = with_base(fixture("catalog/manifest.xml"), base);
  const std::string from = base + "/feeds/fresh.xml", to = base + "/feeds/elsewhere.xml";
  for (size_t p = changed.find(from); p != std::string::npos; p = changed.find(from, p)) changed.replace(p, from.size(), to);
  fixtures.set("/appcast/manifest.xml", changed);
  const int feed_hits = fixtures.hits_of("/feeds/fresh.xml");
  load();
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(h.stored_ids(), first_ids);
  EXPECT_EQ(*h.ctx.catalog_copy()[3].feed_url, from);
  EXPECT_GT(fixtures.hits_of("/feeds/fresh.xml"), feed_hits);
  EXPECT_EQ(fixtures.hits_of("/feeds/elsewhere.xml"), 0);

  // Same ids in another order: replaced and rebuilt in that order.
  fixtures.set("/appcast/manifest.xml",
               "<manifest version=\"1\"><app id=\"kept\" name=\"Vantrel Kept\"><feed platform=\"macos\" url=\"" + base +
                   "/feeds/missing.xml\"/></app><app id=\"nowhere\" name=\"Vantrel Nowhere\"/></manifest>");
  load();
  fixtures.set("/appcast/manifest.xml",
               "<manifest version=\"1\"><app id=\"nowhere\" name=\"Vantrel Nowhere\"/><app id=\"kept\" name=\"Vantrel Kept\">"
               "<feed platform=\"macos\" url=\"" + base + "/feeds/missing.xml\"/></app></manifest>");
  resets.clear();
  load();
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(h.stored_ids(), (std::vector<std::string>{"nowhere", "kept"}));
  EXPECT_EQ(h.state().tiles()->row(0)->app_id, "nowhere");
  EXPECT_EQ(h.state().tiles()->row(1)->state, int(TileState::Installed));
}

TEST_F(CatalogTest, FallbackOnBadManifests) {
  auto builtin = parse_manifest(builtin_manifest());
  ASSERT_TRUE(builtin.ok());
  std::vector<std::string> builtin_ids;
  for (const auto& r : builtin.value()) builtin_ids.push_back(r.id);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string warn_prefix;
  } cases[] = {
      {"404", [&] { fixtures.remove("/appcast/manifest.xml"); }, "remote manifest unavailable ("},
      {"not a manifest", [&] { fixtures.gone.clear(), fixtures.set("/appcast/manifest.xml", "this is <not xml"); },
       "remote manifest unavailable ("},
      {"empty", [&] { fixtures.set("/appcast/manifest.xml", "<manifest version=\"1\"></manifest>"); },
       "remote manifest was empty, using bundled fallback"},
      {"too large",
       [&] {
         fixtures.set("/appcast/manifest.xml", padded_fixture("catalog/manifest.xml", manifest_body_limit + 1));
       },
       "remote manifest unavailable (response too large for url ("},
  };
  for (auto& c : cases) {
    load();  // the fixture catalog first, so that the fallback changes the ids
    c.arrange();
    logs.take();
    load();
    EXPECT_EQ(h.stored_ids(), builtin_ids) << c.name;
    EXPECT_EQ(h.state().tiles()->count(), int(builtin_ids.size())) << c.name;
    int warns = 0;
    for (const auto& l : logs.take())
      if (l.target == "VantrelHub::manifest") {
        ++warns;
        EXPECT_EQ(l.level, log::Level::Warn) << c.name;
        EXPECT_EQ(l.message.rfind(c.warn_prefix, 0), 0u) << c.name << ": " << l.message;
        if (c.warn_prefix.back() == '(') {
          EXPECT_NE(l.message.find("), using bundled fallback"), std::string::npos);
        }
      }
    EXPECT_EQ(warns, 1) << c.name;
    fixtures.set("/appcast/manifest.xml", with_base(fixture("catalog/manifest.xml"), fixtures.base()));
  }
  // The built-in feeds cannot be reached here: every application reads as unpublished or installed.
  for (const auto& r : h.state().tiles()->rows()) EXPECT_NE(r.state, int(TileState::Checking)) << r.app_id.toStdString();
}

TEST_F(CatalogTest, EarlierReleaseStaysAfterAFailedCheck) {
  load();
  ASSERT_TRUE(h.ctx.feed_for("fresh"));
  fixtures.remove("/feeds/fresh.xml");
  load();
  EXPECT_EQ(row_of(h.state(), "fresh")->state, int(TileState::Unavailable));
  EXPECT_EQ(row_of(h.state(), "older")->state, int(TileState::Installed));
  ASSERT_TRUE(h.ctx.feed_for("fresh"));
  EXPECT_EQ(h.ctx.feed_for("fresh")->version, "1.5");
}

TEST_F(CatalogTest, ReleaseNotesThroughTheHandlers) {
  load();
  AppState& s = h.state();
  struct Case {
    const char* id;
    std::string title;
    std::vector<ReleaseNoteLine> lines;
  } cases[] = {
      {"fresh", "Fresh 1.5",
       {{"body{font:14px}", 1}, {"What's new", 0}, {"Faster start", 2}, {"Fixed & improved sync", 2}, {"Thanks!", 1}}},
      {"equal", "Equal v2.0.0", {{"No release notes available.", 1}}},
      {"prerelease", "Prerelease 1.2.3-beta", {{"Could not load release notes.", 1}}},
      {"kept", "Kept", {{"No release notes available.", 1}}},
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

// Feeds, icons and release-notes pages each read up to their own limit; past
// it the fetch fails as any other failure does.
TEST_F(CatalogTest, BodiesPastTheirLimitFail) {
  const std::string icon = png_image(256, 256);
  fixtures.set("/feeds/fresh.xml", padded_fixture("catalog/feeds/fresh.xml", feed_body_limit + 1));
  fixtures.set("/icons/big.png", icon + std::string(icon_body_limit + 1 - icon.size(), '\0'));
  load();
  EXPECT_EQ(row_of(h.state(), "fresh")->state, int(TileState::Unavailable));
  EXPECT_EQ(row_of(h.state(), "fresh")->message.toStdString(), "No release published yet");
  EXPECT_FALSE(h.ctx.feed_for("fresh"));
  const QString fetched_icon =
      QString::fromStdString("fresh-" + icon_cache_key(fixtures.base() + "/icons/big.png") + ".png");
  EXPECT_FALSE(row_of(h.state(), "fresh")->icon.endsWith(fetched_icon)) << row_of(h.state(), "fresh")->icon.toStdString();

  // At the limit they read.
  fixtures.set("/feeds/fresh.xml", padded_fixture("catalog/feeds/fresh.xml", feed_body_limit));
  fixtures.set("/icons/big.png", icon + std::string(icon_body_limit - icon.size(), '\0'));
  load();
  EXPECT_EQ(row_of(h.state(), "fresh")->state, int(TileState::Available));
  EXPECT_TRUE(row_of(h.state(), "fresh")->icon.endsWith(fetched_icon)) << row_of(h.state(), "fresh")->icon.toStdString();

  AppState& s = h.state();
  const std::vector<ReleaseNoteLine> notes = {
      {"body{font:14px}", 1}, {"What's new", 0}, {"Faster start", 2}, {"Fixed & improved sync", 2}, {"Thanks!", 1}};
  struct Case {
    std::uint64_t size;
    std::vector<ReleaseNoteLine> lines;
  } cases[] = {
      {10u << 20, notes},
      {release_notes_body_limit + 1, {{"Could not load release notes.", 1}}},
  };
  for (const auto& c : cases) {
    fixtures.set("/notes/fresh.html", padded_fixture("catalog/notes/fresh.html", c.size));
    s.show_release_notes("fresh");
    ASSERT_TRUE(h.pump_until([&] { return s.release_notes_open(); }));
    ASSERT_TRUE(h.pump_until([&] { return !s.release_notes_loading(); })) << c.size;
    EXPECT_EQ(s.release_notes_lines()->lines(), c.lines) << c.size;
    s.close_release_notes();
    ASSERT_TRUE(h.pump_until([&] { return !s.release_notes_open(); }));
  }
}

TEST(ReleaseNotesTitle, Rule) {
  EXPECT_EQ(release_notes_title("Vantrel Ferry"), "Ferry");
  EXPECT_EQ(release_notes_title("Vantrel "), "Vantrel ");
  EXPECT_EQ(release_notes_title("Vantrel \t"), "Vantrel \t");
  EXPECT_EQ(release_notes_title("Vantrel  Two"), " Two");
  EXPECT_EQ(release_notes_title("vantrel Ferry"), "vantrel Ferry");
  EXPECT_EQ(release_notes_title("QRV Overlay"), "QRV Overlay");
}

TEST(CatalogWithoutWindow, ChangedIdsFinishWithoutTheWindow) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  Harness h(/*with_window=*/false);
  ASSERT_TRUE(h.run(load_catalog_from(h.ctx, fixtures.base())));
  EXPECT_EQ(h.stored_ids().size(), 14u);
  EXPECT_TRUE(h.ctx.feed_for("fresh"));
}

TEST(RefreshLoop, RunsFullCatalogLoadsOnItsTicks) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  Harness h;
  asio::co_spawn(h.ctx.runtime->executor(), refresh_loop_with(h.ctx, std::chrono::milliseconds(100), fixtures.base(), fixtures.base()),
                 asio::detached);
  ASSERT_TRUE(h.pump_until([&] { return fixtures.hits_of("/appcast/manifest.xml") >= 3; }));
  EXPECT_GE(fixtures.hits_of("/feeds/fresh.xml"), 2);
  // Each run is followed by the announcement check, awaited before the next tick.
  EXPECT_GE(fixtures.hits_of("/feed/notifications.xml"), 2);
}

TEST(ReloadHandler, StartsACatalogRun) {
  // The handler uses the build's endpoint; only the flag is observed here.
  NoOutsideNetwork no_network;
  TempHome home;
  Harness h;
  h.state().set_reload_catalog_handler([ctx = h.ctx] { on_reload_catalog(ctx); });
  h.state().reload_catalog();
  ASSERT_TRUE(h.pump_until([&] { return h.state().catalog_refreshing(); }));
  ASSERT_TRUE(h.pump_until([&] { return !h.state().catalog_refreshing(); }));
  EXPECT_FALSE(h.stored_ids().empty());  // the built-in catalog
}

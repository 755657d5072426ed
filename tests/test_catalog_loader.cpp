// Catalog runs, update checks and release notes without a window: what the
// tasks report, recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "catalog/builtin_apps.h"
#include "catalog/manifest.h"
#include "catalog_fixture.h"
#include "installer/install_events.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "updates/catalog_loader.h"
#include "updates/icon_cache.h"
#include "updates/release_notes.h"

using namespace hub;
using namespace hub::test;
namespace fs = std::filesystem;

namespace {

// Each test gets its own network guard, temporary home, log capture, fixture server and harness.
// Members are built in declaration order, so everything below exists before SetUp runs.
class CatalogRun : public ::testing::Test {
 protected:
  NoOutsideNetwork no_network;
  TempHome home;
  LogCapture logs;
  FixtureServer fixtures;
  Harness h;
  // A reference into the harness's recorder, valid only because h is declared above it; moving
  // this member before h would bind it to a recorder not yet built.
  RecordingEvents& events = *h.events;

  // The bundles land under the temporary home, where the tests later replace their Info.plist
  // files to change what the checks read.
  void SetUp() override { install_fixture_bundles(home.path()); }

  // An ASSERT inside a void helper returns from the helper only, so a run that does not end fails
  // the test, but the caller's later lines still execute.
  void load() { ASSERT_TRUE(h.run(load_catalog_from(h.ctx, fixtures.base()))); }

  // The fixture at `relative` with the server's address filled in, made
  // `size` bytes long by a comment after its end.
  std::string padded_fixture(const std::string& relative, std::uint64_t size) {
    // The text ends in an open comment: spaces are added, then three characters close it. With 100
    // characters here and a size of 110, 7 spaces plus "-->" give exactly 110. The size must be at
    // least the text's length plus three.
    std::string text = with_base(fixture(relative), fixtures.base()) + "<!--";
    text.append(size - text.size() - 3, ' ');
    return text + "-->";
  }
};

}  // namespace

TEST_F(CatalogRun, EveryApplicationReachesItsStatus) {
  load();
  const std::string base = fixtures.base();
  const auto& apps = fixture_apps();
  ASSERT_EQ(events.replaced().size(), 1u);
  ASSERT_EQ(events.replaced()[0].size(), apps.size());
  EXPECT_EQ(events.checked().size() + events.download_only().size(), apps.size());
  // Apps come back in manifest order. An entry without a status must give a download-only report
  // and no check; every other entry must give a check matching its expected fields.
  for (size_t i = 0; i < apps.size(); ++i) {
    const auto& e = apps[i];
    EXPECT_EQ(events.replaced()[0][i], e.id);
    if (!e.status) {
      auto d = events.download_only_of(e.id);
      ASSERT_TRUE(d) << e.id;
      // The tile pairs the manifest position with the id, so a report lands on the tile at that
      // position.
      EXPECT_EQ(d->tile, (TileRef{int(i), e.id}));
      EXPECT_EQ(d->download_url, base + e.download) << e.id;
      EXPECT_FALSE(events.checked_of(e.id)) << e.id;
      continue;
    }
    auto c = events.checked_of(e.id);
    ASSERT_TRUE(c) << e.id;
    EXPECT_EQ(c->tile, (TileRef{int(i), e.id}));
    EXPECT_EQ(c->status, *e.status) << e.id;
    EXPECT_EQ(c->message, e.message) << e.id;
    EXPECT_EQ(c->installed_version, e.installed) << e.id;
    EXPECT_EQ(c->latest_version, e.latest) << e.id;
  }
  // The release-notes link comes from the entry; an empty link stays empty.
  EXPECT_EQ(events.checked_of("fresh")->release_notes_link, base + "/notes/fresh.html");
  EXPECT_TRUE(events.checked_of("equal")->release_notes_link.empty());

  // Icons: the fetched one is scaled into the cache; a page that is not an
  // image is kept as it came (the window then keeps the built-in icon).
  const auto icons = home.path() / "Library/Caches/VantrelHub/icons";
  // Cache files are named by the app id, a dash, then the key of the icon's URL, so the same URL
  // always maps to the same file.
  const auto fresh_icon = icons / ("fresh-" + icon_cache_key(base + "/icons/big.png") + ".png");
  EXPECT_EQ(events.checked_of("fresh")->icon_file, fresh_icon.string());
  // The fetched image is stored at 128 by 128, whatever size the server sent.
  EXPECT_EQ(QImage(QString::fromStdString(fresh_icon.string())).size(), QSize(128, 128));
  // The HTML page still gets a cache file under the same naming, though it holds no image.
  const auto page_icon = icons / ("plugin-" + icon_cache_key(base + "/icons/page.html") + ".png");
  EXPECT_EQ(events.download_only_of("plugin")->icon_file, page_icon.string());

  // Feed results: one entry per application whose feed gave a release.
  auto entry = h.ctx.feed_for("fresh");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, base + "/downloads/fresh-1.5.zip");
  EXPECT_EQ(entry->ed_signature, std::optional<std::string>("c2lnbmF0dXJl"));
  EXPECT_FALSE(h.ctx.feed_for("kept"));
  EXPECT_FALSE(h.ctx.feed_for("broken"));
  EXPECT_FALSE(h.ctx.feed_for("plugin"));

  // Refreshing went up and down once; one INFO line.
  EXPECT_EQ(events.refreshing(), (std::vector<bool>{true, false}));
  // A feed that cannot be fetched or read leaves a warning with its reason.
  int info = 0;
  // Checks finish in any order, so the warnings are sorted before being compared by position:
  // broken, kept, unpublished.
  std::vector<std::string> feed_warnings;
  for (const auto& l : logs.take()) {
    if (l.target == "VantrelHub::manifest") {
      EXPECT_EQ(l.level, log::Level::Info);
      EXPECT_EQ(l.message, "loaded 14 apps from remote manifest");
      ++info;
    }
    if (l.target == "VantrelHub::feeds") {
      EXPECT_EQ(l.level, log::Level::Warn) << l.message;
      feed_warnings.push_back(l.message);
    }
  }
  EXPECT_EQ(info, 1);
  std::sort(feed_warnings.begin(), feed_warnings.end());
  ASSERT_EQ(feed_warnings.size(), 3u) << ::testing::PrintToString(feed_warnings);
  EXPECT_EQ(feed_warnings[0].rfind("update feed of broken unavailable: ", 0), 0u) << feed_warnings[0];
  EXPECT_EQ(feed_warnings[1].rfind("update feed of kept unavailable: ", 0), 0u) << feed_warnings[1];
  EXPECT_NE(feed_warnings[1].find("404"), std::string::npos) << feed_warnings[1];
  EXPECT_EQ(feed_warnings[2].rfind("update feed of unpublished unavailable: ", 0), 0u) << feed_warnings[2];
  // Icons already in the cache are not fetched again.
  EXPECT_EQ(fixtures.hits_of("/icons/big.png"), 1);
  load();
  EXPECT_EQ(fixtures.hits_of("/icons/big.png"), 1);
}

// The stored catalog is replaced only when the list of ids or its order changes; changes to an
// entry's other fields leave it in place.
TEST_F(CatalogRun, CatalogReplacedOnlyWhenIdsChange) {
  load();
  const auto first_ids = h.stored_ids();
  events.clear();

  // Same ids, changed feed URL: nothing is replaced, checks still run.
  const std::string base = fixtures.base();
  std::string changed = with_base(fixture("catalog/manifest.xml"), base);
  const std::string from = base + "/feeds/fresh.xml", to = base + "/feeds/elsewhere.xml";
  // Each search resumes at the replacement point. This ends only because the replacement text does
  // not contain the searched text.
  for (size_t p = changed.find(from); p != std::string::npos; p = changed.find(from, p))
    changed.replace(p, from.size(), to);
  fixtures.set("/appcast/manifest.xml", changed);
  const int feed_hits = fixtures.hits_of("/feeds/fresh.xml");
  load();
  EXPECT_TRUE(events.replaced().empty());
  EXPECT_EQ(h.stored_ids(), first_ids);
  // Index 3 is "fresh". Its stored feed URL keeps the old value because the catalog was not
  // replaced, and its check keeps fetching the old feed.
  EXPECT_EQ(*h.ctx.catalog_copy()[3].feed_url, from);
  EXPECT_GT(fixtures.hits_of("/feeds/fresh.xml"), feed_hits);
  EXPECT_EQ(fixtures.hits_of("/feeds/elsewhere.xml"), 0);
  EXPECT_EQ(events.checked().size() + events.download_only().size(), first_ids.size());

  // Same ids in another order: replaced in that order, checked at the new positions.
  fixtures.set("/appcast/manifest.xml", kept_and_nowhere(base, false));
  // This load stores one order first, so the reversed order loaded next differs from the stored
  // one only in order.
  load();
  fixtures.set("/appcast/manifest.xml", kept_and_nowhere(base, true));
  events.clear();
  load();
  EXPECT_EQ(events.replaced(), (std::vector<std::vector<std::string>>{{"nowhere", "kept"}}));
  EXPECT_EQ(h.stored_ids(), (std::vector<std::string>{"nowhere", "kept"}));
  // After the reorder, "kept" reports at its new position 1, not its earlier one.
  EXPECT_EQ(events.checked_of("kept")->tile.position, 1);
  EXPECT_EQ(events.checked_of("kept")->status, AppStatus::Installed);
}

// Each case breaks the remote manifest in its own way. Every case must fall back to the built-in
// ids, replace the catalog with them, and log exactly one manifest warning with the given prefix.
TEST_F(CatalogRun, FallbackOnBadManifests) {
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
       [&] { fixtures.set("/appcast/manifest.xml", padded_fixture("catalog/manifest.xml", manifest_body_limit + 1)); },
       "remote manifest unavailable (response too large for url ("},
  };
  // The cases share one fixture server, so each case restores the fixture manifest at its end.
  for (auto& c : cases) {
    load();  // the fixture catalog first, so that the fallback changes the ids
    c.arrange();
    // This drops the lines of the previous load, so only the fallback load's lines are counted.
    logs.take();
    events.clear();
    load();
    EXPECT_EQ(h.stored_ids(), builtin_ids) << c.name;
    EXPECT_EQ(events.replaced(), std::vector<std::vector<std::string>>{builtin_ids}) << c.name;
    int warns = 0;
    for (const auto& l : logs.take())
      if (l.target == "VantrelHub::manifest") {
        ++warns;
        EXPECT_EQ(l.level, log::Level::Warn) << c.name;
        EXPECT_EQ(l.message.rfind(c.warn_prefix, 0), 0u) << c.name << ": " << l.message;
        // Prefixes ending in "(" carry a reason, which must be closed and followed by the fallback
        // notice.
        if (c.warn_prefix.back() == '(') { EXPECT_NE(l.message.find("), using bundled fallback"), std::string::npos); }
      }
    EXPECT_EQ(warns, 1) << c.name;
    // The built-in feeds cannot be reached here: every application still reports.
    EXPECT_EQ(events.checked().size() + events.download_only().size(), builtin_ids.size()) << c.name;
    // The gone list is cleared under the server's mutex, so the next case begins with the fixture
    // manifest served again.
    fixtures.set("/appcast/manifest.xml", with_base(fixture("catalog/manifest.xml"), fixtures.base()));
    std::lock_guard lock(fixtures.mutex);
    fixtures.gone.clear();
  }
}

// A failed check marks the app Unavailable but leaves its previous feed entry, 1.5, in place.
// Other apps are unaffected.
TEST_F(CatalogRun, EarlierReleaseStaysAfterAFailedCheck) {
  load();
  ASSERT_TRUE(h.ctx.feed_for("fresh"));
  fixtures.remove("/feeds/fresh.xml");
  load();
  EXPECT_EQ(events.checked_of("fresh")->status, AppStatus::Unavailable);
  EXPECT_EQ(events.checked_of("older")->status, AppStatus::Installed);
  ASSERT_TRUE(h.ctx.feed_for("fresh"));
  EXPECT_EQ(h.ctx.feed_for("fresh")->version, "1.5");
}

TEST_F(CatalogRun, ReplacedCatalogThatIsNeverShownDoesNotHoldTheRun) {
  // The catalog-shown sender is never completed, yet the run must still store the catalog and
  // finish the refresh.
  events.complete_shown = false;
  load();
  EXPECT_EQ(h.stored_ids().size(), fixture_apps().size());
  EXPECT_TRUE(h.ctx.feed_for("fresh"));
  EXPECT_EQ(events.refreshing(), (std::vector<bool>{true, false}));
}

// A property list that is no file (a pipe would block the check for good, a
// device would never end) reads as no installed version, and the run ends.
TEST_F(CatalogRun, InfoPlistThatIsNoFileDoesNotHoldTheRun) {
  const auto plist = [&](const char* bundle) { return home.path() / "Applications" / bundle / "Contents/Info.plist"; };
  fs::remove(plist("VantrelOlder.app"));
  // A FIFO in place of "older"'s plist: opening it to read blocks until a writer appears.
  ASSERT_EQ(::mkfifo(plist("VantrelOlder.app").c_str(), 0600), 0);
  fs::remove(plist("Vantrel Kept.app"));
  // Reading "kept"'s plist now would never reach an end of file.
  fs::create_symlink("/dev/zero", plist("Vantrel Kept.app"));
  const bool ended = h.run(load_catalog_from(h.ctx, fixtures.base()));
  // A reader stuck in open on the FIFO is released by opening the write end. With O_NONBLOCK and
  // no reader present, that open fails instead of blocking, hence the check before closing.
  if (!ended) {
    // Lets a reader stuck on the pipe go, so the workers can stop.
    const int writer = ::open(plist("VantrelOlder.app").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(events.refreshing(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(events.checked_of("older"));
  EXPECT_EQ(events.checked_of("older")->status, AppStatus::Available);
  EXPECT_EQ(events.checked_of("older")->installed_version, "");
  ASSERT_TRUE(events.checked_of("kept"));
  EXPECT_EQ(events.checked_of("kept")->installed_version, "");
}

// An installed bundle whose property list nests 300,000 levels deep would
// run a worker out of stack inside libplist: it reads as unreadable, and the
// log says why.
TEST_F(CatalogRun, InfoPlistNestedTooDeepReadsAsUnreadable) {
  // Both plist encodings are tried at the same depth, and each must give exactly one warning
  // naming the path and the 128-level limit.
  const fs::path plist = home.path() / "Applications/VantrelOlder.app/Contents/Info.plist";
  for (const auto& [form, text] :
       {std::pair{"binary", deep_binary_plist(300'000)}, std::pair{"XML", deep_xml_plist(300'000)}}) {
    // Failures inside the loop are tagged with the encoding being tried.
    SCOPED_TRACE(form);
    write_file(plist, text);
    events.clear();
    (void)logs.take();
    load();
    ASSERT_TRUE(events.checked_of("older"));
    EXPECT_EQ(events.checked_of("older")->status, AppStatus::Available);
    EXPECT_EQ(events.checked_of("older")->installed_version, "");
    const auto lines = logs.take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const LogCapture::Line& l) {
                              return l.level == log::Level::Warn &&
                                     l.message == plist.string() + " not read: nested deeper than 128 levels";
                            }),
              1);
  }
}

// Each case's link outcome gives its own lines: notes fetched and split into lines, no link, or a
// fetch that fails. The same lines appear for every app without a link.
TEST_F(CatalogRun, ReleaseNotesOpenLoadAndClose) {
  load();
  using Lines = std::vector<NoteLine>;
  struct Case {
    const char* id;
    std::string title;
    Lines lines;
  } cases[] = {
      {"fresh",
       "Fresh 1.5",
       {{1, "body{font:14px}"}, {0, "What's new"}, {2, "Faster start"}, {2, "Fixed & improved sync"}, {1, "Thanks!"}}},
      {"equal", "Equal v2.0.0", {{1, "No release notes available."}}},
      {"prerelease", "Prerelease 1.2.3-beta", {{1, "Could not load release notes."}}},
      {"kept", "Kept", {{1, "No release notes available."}}},
  };
  for (const auto& c : cases) {
    events.clear();
    on_show_release_notes(h.ctx, c.id);
    // Notes load off the calling thread, so the test waits for both the "loading" and "loaded"
    // reports.
    ASSERT_TRUE(wait_until([&] { return events.release_notes().size() == 2; })) << c.id;
    auto seen = events.release_notes();
    EXPECT_EQ(seen[0].what, "loading") << c.id;
    EXPECT_EQ(seen[0].text, c.title);
    EXPECT_TRUE(seen[0].lines.empty());
    EXPECT_EQ(seen[1].what, "loaded") << c.id;
    EXPECT_EQ(seen[1].text, c.title);
    EXPECT_EQ(seen[1].lines, c.lines) << c.id;
  }
  events.clear();
  // Closing takes the event receiver directly and reports exactly one "closed".
  on_close_release_notes(events);
  ASSERT_EQ(events.release_notes().size(), 1u);
  EXPECT_EQ(events.release_notes()[0].what, "closed");
  // An unknown id reports nothing at all.
  events.clear();
  // This is checked right after the call, without waiting.
  on_show_release_notes(h.ctx, "nope");
  EXPECT_TRUE(events.release_notes().empty());
}

// Feeds, icons and release-notes pages each read up to their own limit; past
// it the fetch fails as any other failure does.
TEST_F(CatalogRun, BodiesPastTheirLimitFail) {
  // A real 256 by 256 PNG, padded with zero bytes to push the response past or exactly to the icon
  // limit.
  const std::string icon = png_image(256, 256);
  const auto fetched_icon = (home.path() / "Library/Caches/VantrelHub/icons" /
                             ("fresh-" + icon_cache_key(fixtures.base() + "/icons/big.png") + ".png"))
                                .string();
  fixtures.set("/feeds/fresh.xml", padded_fixture("catalog/feeds/fresh.xml", feed_body_limit + 1));
  fixtures.set("/icons/big.png", icon + std::string(icon_body_limit + 1 - icon.size(), '\0'));
  load();
  EXPECT_EQ(events.checked_of("fresh")->status, AppStatus::Unavailable);
  EXPECT_EQ(events.checked_of("fresh")->message, "No release published yet");
  EXPECT_FALSE(h.ctx.feed_for("fresh"));
  // A failed icon fetch must not leave the fetched file as the app's icon.
  EXPECT_NE(events.checked_of("fresh")->icon_file, fetched_icon);

  // At the limit they read.
  fixtures.set("/feeds/fresh.xml", padded_fixture("catalog/feeds/fresh.xml", feed_body_limit));
  fixtures.set("/icons/big.png", icon + std::string(icon_body_limit - icon.size(), '\0'));
  load();
  EXPECT_EQ(events.checked_of("fresh")->status, AppStatus::Available);
  EXPECT_EQ(events.checked_of("fresh")->icon_file, fetched_icon);

  // 10u << 20 is 10,485,760 bytes, and it still reads in full. One byte past the notes limit turns
  // into the load-failure line.
  const std::vector<NoteLine> notes = {
      {1, "body{font:14px}"}, {0, "What's new"}, {2, "Faster start"}, {2, "Fixed & improved sync"}, {1, "Thanks!"}};
  struct Case {
    std::uint64_t size;
    std::vector<NoteLine> lines;
  } cases[] = {
      {10u << 20, notes},
      {release_notes_body_limit + 1, {{1, "Could not load release notes."}}},
  };
  for (const auto& c : cases) {
    fixtures.set("/notes/fresh.html", padded_fixture("catalog/notes/fresh.html", c.size));
    events.clear();
    on_show_release_notes(h.ctx, "fresh");
    ASSERT_TRUE(wait_until([&] { return events.release_notes().size() == 2; })) << c.size;
    EXPECT_EQ(events.release_notes()[1].lines, c.lines) << c.size;
  }
}

// set returns the container, so calls chain. A second set for the same interface replaces the
// first, and an interface never set gives nullptr.
TEST(HubEvents, CarriesOneReceiverPerInterface) {
  auto first = std::make_shared<RecordingEvents>();
  auto second = std::make_shared<RecordingEvents>();
  HubEvents events;
  EXPECT_EQ(events.get<InstallEvents>(), nullptr);
  events.set<CatalogEvents>(first).set<InstallEvents>(first);
  events.set<InstallEvents>(second);
  // Each interface finds its own receiver; a copy carries the same ones.
  const HubEvents copy = events;
  EXPECT_EQ(copy.get<CatalogEvents>(), std::static_pointer_cast<CatalogEvents>(first));
  EXPECT_EQ(copy.get<InstallEvents>(), std::static_pointer_cast<InstallEvents>(second));
  EXPECT_EQ(copy.get<ReleaseNotesEvents>(), nullptr);
}

// As the cases show, "Vantrel " is removed only when written exactly so and followed by more than
// whitespace. Only that one space goes: a second space stays in the title.
TEST(AppTitle, Rule) {
  EXPECT_EQ(app_title("Vantrel Ferry"), "Ferry");
  EXPECT_EQ(app_title("Vantrel "), "Vantrel ");
  EXPECT_EQ(app_title("Vantrel \t"), "Vantrel \t");
  EXPECT_EQ(app_title("Vantrel  Two"), " Two");
  EXPECT_EQ(app_title("vantrel Ferry"), "vantrel Ferry");
  EXPECT_EQ(app_title("QRV Overlay"), "QRV Overlay");
}

namespace {
// A coroutine that only counts its runs; it stands in for what follows each catalog run.
Task<void> count_run(std::atomic<int>& runs) {
  ++runs;
  co_return;
}
}  // namespace

// The loop runs every 100 ms. At least three manifest fetches show repeated runs, and the
// after-run task must run at least twice. The notifications feed is never fetched by the loop.
TEST(RefreshLoop, RunsFullCatalogLoadsOnItsTicks) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  Harness h;
  // What follows a run is what start-up gives the loop, nothing of its own.
  std::atomic<int> after_runs{0};
  AfterCatalogRun after = [&after_runs] { return count_run(after_runs); };
  asio::co_spawn(h.ctx.runtime->executor(),
                 refresh_loop_with(h.ctx, after, std::chrono::milliseconds(100), fixtures.base()), asio::detached);
  ASSERT_TRUE(wait_until([&] { return fixtures.hits_of("/appcast/manifest.xml") >= 3; }));
  EXPECT_GE(fixtures.hits_of("/feeds/fresh.xml"), 2);
  ASSERT_TRUE(wait_until([&] { return after_runs >= 2; }));
  EXPECT_EQ(fixtures.hits_of("/feed/notifications.xml"), 0);
}

TEST(LoadCatalogThen, RunsWhatFollowsAfterTheWholeRun) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  Harness h;
  std::atomic<int> after_runs{0};
  // This callback runs inside the load, so its expectations check that every report came in before
  // it was called.
  AfterCatalogRun after = [&] {
    // The run has ended and every check has reported by now.
    EXPECT_EQ(h.events->refreshing(), (std::vector<bool>{true, false}));
    EXPECT_EQ(h.events->checked().size() + h.events->download_only().size(), fixture_apps().size());
    return count_run(after_runs);
  };
  // The task completes only after the follow-up has run, which happens exactly once.
  ASSERT_TRUE(h.run(load_catalog_then(h.ctx, fixtures.base(), after)));
  EXPECT_EQ(after_runs, 1);
}

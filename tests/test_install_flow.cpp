// Install, update and plug-in download end to end without a window: the task
// runtime, a local HTTP server, the stand-in tools, signed fixture archives
// and disk images, and what the tasks report, recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "catalog/installed_apps.h"
#include "install_env.h"
#include "installer/callbacks.h"
#include "installer/install_task.h"
#include "installer/running_set.h"
#include "platform/staging.h"
#include "recording_events.h"
#include "wait_until.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

using Event = RecordingEvents::Event;

// The two events that can end an install: success or failure.
bool ends_install(const Event& e) { return e.what == "installed" || e.what == "install_failed"; }

class Flow : public InstallEnv {
 protected:
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();

  // Once the base class has skipped the test, no context is made.
  void SetUp() override {
    InstallEnv::SetUp();
    if (IsSkipped()) return;
    make_context(recorded(events));
  }

  // Presses Install, waits for the end and returns what the install reported.
  std::vector<Event> install() {
    // Cleared first so that the events returned belong to this install only.
    events->clear();
    on_install_app(ctx, "example");
    // The install has ended once its name has left the running set and its last transfer event is
    // one that ends an install; both are needed, since either can come first.
    EXPECT_TRUE(wait_until(
        [this] { return !running_installs().contains("example") && ends_install(events->last_transfer()); }));
    return events->transfers();
  }

  // Makes a disk image of `content` and offers it, signed, as the release.
  void release_image_of(const fs::path& content) {
    const fs::path image = fixtures / "image.dmg";
    // udif_of builds a disk image of the content folder; the image is served, and signed with the
    // test key, as the release.
    udif_of(content, image);
    const std::string body = read_file(image);
    server.serve("/Example.dmg", body);
    // Starts the server; no other routes can be added after this call.
    server.start();
    set_release("/Example.dmg", key.sign(body));
  }

  static bool reached_installing(const std::vector<Event>& seen) {
    // Progress reaching 1.0 means the whole download had arrived.
    for (const auto& e : seen)
      if (e.what == "install_progress" && e.fraction >= 1.0f) return true;
    return false;
  }
};

}  // namespace

TEST_F(Flow, FreshInstallThenUpdate) {
  std::string v1 = zip_of_bundle("1.0");
  // A second archive at version 2.0, made with zip_of_bundle's second argument set.
  std::string v2 = zip_of_bundle("2.0", true);
  // The handler reads through this pointer, so moving it to v2 later makes the same URL serve the
  // update.
  std::string* current = &v1;
  server.server().Get("/rel/Example.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(*current, "application/zip");
  });
  server.start();
  set_release("/rel/Example.zip", key.sign(v1));
  // Removing the log first means tool_lines() holds only the tools this install runs.
  fs::remove(tool_log);
  auto seen = install();
  ASSERT_GE(seen.size(), 3u);
  // Started, rising progress up to 1, then installed with the version read back.
  EXPECT_EQ(seen.front().what, "started");
  EXPECT_EQ(seen.front().tile, (TileRef{0, "example"}));
  float last = 0;
  // Every event between the first and the last is progress, and each fraction is at least the one
  // before it.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].what, "install_progress") << i;
    EXPECT_GE(seen[i].fraction, last) << i;
    last = seen[i].fraction;
  }
  EXPECT_EQ(last, 1.0f);
  EXPECT_EQ(seen.back().what, "installed");
  EXPECT_EQ(seen.back().tile, (TileRef{0, "example"}));
  EXPECT_EQ(seen.back().text, "1.0");
  EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
  // The installed bundle has a current symlink inside Contents.
  EXPECT_TRUE(fs::is_symlink(apps / "Example.app" / "Contents" / "current"));
  // Nothing may be left in staging after a successful install.
  EXPECT_TRUE(staging_entries().empty());
  // The tools ran with the command lines of macOS.
  auto lines = tool_lines();
  // Two tool runs: one unpacks the download and one copies the result into place.
  ASSERT_EQ(lines.size(), 2u);
  // The download sits in the run's own folder.
  EXPECT_EQ(
      lines[0].rfind("ditto\t-x\t-k\t" + (tmp / "VantrelHub" / "dl-").string() + std::to_string(::getpid()) + "-", 0),
      0u)
      << lines[0];
  EXPECT_NE(lines[0].find("/Example.zip\t" + (tmp / "VantrelHub" / "zip-").string()), std::string::npos) << lines[0];
  // The second ditto copies from the zip- folder that the first one unpacked into.
  EXPECT_EQ(lines[1].rfind("ditto\t" + (tmp / "VantrelHub" / "zip-").string(), 0), 0u) << lines[1];

  current = &v2;
  set_release("/rel/Example.zip", key.sign(v2));
  seen = install();
  EXPECT_EQ(seen.back().what, "installed") << seen.back().text;
  EXPECT_EQ(seen.back().text, "2.0");
  // After the update, the applications folder matches the 2.0 source tree exactly, so nothing of
  // 1.0 is left.
  EXPECT_EQ(tree_listing(apps), tree_listing(fixtures / "src-2.0"));
  EXPECT_TRUE(staging_entries().empty());
}

// The version shown after an install is the one the next update check reads:
// the bundle under the catalog's bundle name, also when the release brought a
// bundle of another name (installed beside it under its own name).
TEST_F(Flow, InstalledVersionIsTheOneTheNextCheckReads) {
  struct Case {
    const char* label;
    std::string record_bundle;
    std::string release_bundle;
    std::optional<fs::path> old_copy;  // where the record's bundle is, at 1.0
    std::string shown;
  } cases[] = {
      {"same name", "Example.app", "Example.app", apps / "Example.app", "2.0"},
      {"other name beside the old copy", "Example.app", "Example 2.app", apps / "Example.app", "1.0"},
      {"other name, nothing installed", "Example.app", "Example 2.app", std::nullopt, ""},
      {"name without spaces", "Example Tool.app", "ExampleTool.app", home / "Applications" / "Example Tool.app", "1.0"},
  };
  std::vector<std::string> bodies;
  for (size_t i = 0; i < std::size(cases); ++i) {
    bodies.push_back(zip_of_bundle("2.0", false, cases[i].release_bundle));
    server.serve("/rel/" + std::to_string(i) + "/Example.zip", bodies.back());
  }
  server.start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fs::remove_all(apps);
    fs::remove_all(home / "Applications");
    fs::create_directories(apps);
    if (c.old_copy) make_bundle(c.old_copy->parent_path(), c.old_copy->filename().string(), "1.0");
    AppRecord record;
    {
      // The catalog is shared with the install task, so the record is changed and copied under its
      // mutex.
      std::lock_guard lock(ctx.catalog->mutex);
      ctx.catalog->records[0].bundle_name = c.record_bundle;
      record = ctx.catalog->records[0];
    }
    set_release("/rel/" + std::to_string(i) + "/Example.zip", key.sign(bodies[i]));
    auto seen = install();
    ASSERT_EQ(seen.back().what, "installed") << c.label << ": " << seen.back().text;
    // The release bundle is always installed under its own name in apps at 2.0, whatever is shown.
    EXPECT_EQ(bundle_version(apps / c.release_bundle), "2.0") << c.label;
    EXPECT_EQ(seen.back().text, c.shown) << c.label;
    // The version shown must equal what installed_version reads for the same record, the read the
    // next update check makes.
    EXPECT_EQ(seen.back().text, installed_version(record).value_or("")) << c.label;
  }
}

TEST_F(Flow, RefusedReleasesChangeNothing) {
  std::string good = zip_of_bundle("1.0");
  std::string tampered = good;
  // Flipping one bit in the middle byte keeps the size but breaks the signature.
  tampered[tampered.size() / 2] ^= 0x20;
  SigningKey other;
  std::string sig = key.sign(good);
  server.serve("/rel/Example.zip", good);
  server.serve("/bad/Example.zip", tampered);
  server.start();
  make_bundle(apps, "Example.app", "0.5");
  auto before = tree_listing(apps);
  struct Case {
    const char* label;
    std::string path;
    std::optional<std::string> signature;
    std::string message;
  } cases[] = {
      {"tampered", "/bad/Example.zip", sig, "signature verification failed; download may be tampered"},
      {"other key", "/rel/Example.zip", other.sign(good), "signature verification failed; download may be tampered"},
      {"missing", "/rel/Example.zip", std::nullopt, "no signature in appcast; refusing to install"},
      {"malformed", "/rel/Example.zip", "%%%not-base64", "signature verification failed; download may be tampered"},
      {"short", "/rel/Example.zip",
       sig.substr(0, 40) + "==", "signature verification failed; download may be tampered"},
  };
  for (const auto& c : cases) {
    fs::remove(tool_log);
    set_release(c.path, c.signature);
    auto seen = install();
    EXPECT_EQ(seen.back().what, "install_failed") << c.label;
    EXPECT_EQ(seen.back().text, c.message) << c.label;
    // The installed 0.5 copy must be left exactly as it was.
    EXPECT_EQ(tree_listing(apps), before) << c.label;
    // No log means no tool ran, so nothing was unpacked before the refusal.
    EXPECT_FALSE(fs::exists(tool_log)) << c.label << ": something was unpacked";
    // The download itself stays in the staging folder.
    EXPECT_EQ(staging_entries(), std::vector<std::string>{"Example.zip"}) << c.label;
    // The whole download arrived before the refusal.
    EXPECT_TRUE(reached_installing(seen)) << c.label;
  }
}

TEST_F(Flow, DiskImagesByTypeAndByExtension) {
  fs::path content = fixtures / "volume";
  make_bundle(content, "Example.app", "3.0", true);
  fs::create_directories(content / "Extras");
  fs::create_directory_symlink("/Applications", content / "Applications");
  fs::path iso = fixtures / "image.iso";
  iso_of(content, iso);
  fs::path udif = fixtures / "image.dmg";
  // A zlib UDIF image; the fields of the Udif value are taken by udif_of as they stand.
  udif_of(content, udif, {"zlib", true, "Example 3.0"});
  std::map<std::string, std::string> bodies = {{"iso", read_file(iso)}, {"udif", read_file(udif)}};
  for (const auto& [kind, body] : bodies) {
    server.serve("/" + kind + "/Example.dmg", body);
    // The same image is also served under a .zip name, to be recognised only from the type the
    // release states.
    server.serve("/" + kind + "-typed/Example.zip", body);
  }
  server.start();
  struct Case {
    std::string kind;
    std::string path;
    std::optional<std::string> type;
  } cases[] = {{"iso", "/iso/Example.dmg", std::nullopt},
               {"iso", "/iso-typed/Example.zip", "application/x-apple-diskimage"},
               {"udif", "/udif/Example.dmg", std::nullopt},
               {"udif", "/udif-typed/Example.zip", "application/x-apple-diskimage"}};
  for (const auto& c : cases) {
    fs::remove_all(apps / "Example.app");
    fs::remove(tool_log);
    set_release(c.path, key.sign(bodies[c.kind]), c.type);
    auto seen = install();
    EXPECT_EQ(seen.back().what, "installed") << c.path << ": " << seen.back().text;
    EXPECT_EQ(seen.back().text, "3.0") << c.path;
    // Only the bundle is copied, links as links, modes as they were.
    EXPECT_EQ(tree_listing(apps / "Example.app"), tree_listing(content / "Example.app")) << c.path;
    EXPECT_EQ(read_file(apps / "Example.app/Contents/Frameworks/Widget.framework/Widget"), "framework code\n");
    // The framework's executable stays a link to the same relative target.
    EXPECT_EQ(fs::read_symlink(apps / "Example.app/Contents/Frameworks/Widget.framework/Widget"),
              "Versions/Current/Widget");
    EXPECT_EQ(fs::status(apps / "Example.app/Contents/MacOS/Example").permissions(),
              fs::status(content / "Example.app/Contents/MacOS/Example").permissions())
        << c.path;
    EXPECT_TRUE(staging_entries().empty()) << c.path;
    auto lines = tool_lines();
    // Three tool runs: attach, a copy, and detach.
    ASSERT_EQ(lines.size(), 3u) << c.path;
    std::string file = "/" + fs::path(c.path).filename().string();
    EXPECT_EQ(
        lines[0].rfind(
            "hdiutil\tattach\t-nobrowse\t-noverify\t-plist\t-mountpoint\t" + (tmp / "VantrelHub" / "mnt-").string(), 0),
        0u)
        << lines[0];
    // The last tab-separated field of the attach line is the image path.
    const std::string image = lines[0].substr(lines[0].rfind('\t') + 1);
    EXPECT_EQ(image.rfind((tmp / "VantrelHub" / "dl-").string(), 0), 0u) << image;
    EXPECT_TRUE(image.ends_with(file)) << image;
    // Detach names a /dev/disk device; the check on the next line rules out an s1 slice in that
    // name.
    EXPECT_EQ(lines[2].rfind("hdiutil\tdetach\t/dev/disk", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].find("s1"), std::string::npos) << lines[2];
  }
}

// Images that must not install fail with one line and leave the installed
// copy as it was; links that lead anywhere are kept as links, never followed.
// A temporary folder whose name holds a line feed: the mount folder is
// known whole, and nothing beside it is touched.
TEST_F(Flow, DiskImageInstallTouchesNothingOutsideItsMountFolder) {
  const fs::path root = dir.path() / "root";
  const fs::path documents = root / "Documents";
  fs::create_directories(documents / "notes");
  write_file(documents / "letter.txt", "dear");
  write_file(documents / "notes" / "a.txt", "a");
  // The line feed in the name makes the temporary folder look like Documents and scratch when read
  // line by line; the files under the real Documents must survive.
  const fs::path odd_tmp = root / "Documents\nscratch";
  fs::create_directories(odd_tmp);
  // Sets TMPDIR for the install, so the temporary folders are made inside the odd folder.
  env.set("TMPDIR", odd_tmp.string());
  fs::path content = fixtures / "volume";
  make_bundle(content, "Example.app", "3.0");
  release_image_of(content);
  auto seen = install();
  EXPECT_EQ(seen.back().what, "installed") << seen.back().text;
  EXPECT_EQ(tree_listing(documents), (std::vector<std::string>{"letter.txt", "notes", "notes/a.txt"}));
  EXPECT_EQ(read_file(documents / "letter.txt"), "dear");
  // The run's temporary folder is left empty afterwards.
  EXPECT_TRUE(tree_listing(odd_tmp / "VantrelHub").empty());
  // No per-user folder for hdiutil, named with this user id, is left in the odd folder either.
  EXPECT_FALSE(fs::exists(odd_tmp / ("vantrel-hub-hdiutil-" + std::to_string(::getuid()))));
}

// Modes come out of a disk image as stored (set-id bits aside), whatever the
// program's umask, as they do out of a zip archive.
TEST_F(Flow, DiskImageModesAreKeptWhateverTheUmask) {
  fs::path content = fixtures / "volume";
  fs::path bundle = make_bundle(content, "Example.app", "3.0");
  fs::create_directories(bundle / "Contents" / "Shared");
  // 01777 sets the sticky bit with full access; 0700 and 0640 are cut down by a umask of 077 or
  // 022 if the umask were applied.
  fs::permissions(bundle / "Contents" / "Shared", fs::perms(01777));
  write_file(bundle / "Contents" / "secret", "s");
  fs::permissions(bundle / "Contents" / "secret", fs::perms(0700));
  write_file(bundle / "Contents" / "Resources.txt", "r");
  fs::permissions(bundle / "Contents" / "Resources.txt", fs::perms(0640));
  release_image_of(content);
  auto modes = [](const fs::path& root) {
    std::vector<std::pair<std::string, unsigned>> out;
    for (const auto& entry : tree_listing(root)) {
      struct stat st;
      // lstat reads links without following them, and links are left out, since their modes are
      // not compared; & 07777 keeps the permission, sticky and set-id bits.
      if (::lstat((root / entry).c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        out.emplace_back(entry, st.st_mode & 07777);
    }
    return out;
  };
  // 077 is the strictest umask and 022 a common one; the modes must be the same under both.
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    fs::remove_all(apps / "Example.app");
    // The umask is set for the whole process, so it is restored right after the install.
    const mode_t before = ::umask(mask);
    auto seen = install();
    ::umask(before);
    EXPECT_EQ(seen.back().what, "installed") << mask << ": " << seen.back().text;
    EXPECT_EQ(modes(apps / "Example.app"), modes(bundle)) << "umask " << mask;
  }
}

// HFS+ stores a ":" of a name as "/": the name comes out as macOS shows it,
// beside one that differs only by "_" in its place.
TEST_F(Flow, DiskImageNamesWithColonsAreKept) {
  fs::path content = fixtures / "volume";
  fs::path bundle = make_bundle(content, "Example.app", "3.0");
  fs::create_directory_symlink("/Applications", content / "Applications");
  write_file(bundle / "Contents" / "a:b", "colon\n");
  // a_b sits beside a:b so that the colon name cannot be turned into an underscore without one
  // file overwriting the other.
  write_file(bundle / "Contents" / "a_b", "underscore\n");
  fs::create_directories(bundle / "Contents" / "Sub:Dir");
  write_file(bundle / "Contents" / "Sub:Dir" / "c:d", "inner\n");
  release_image_of(content);
  auto seen = install();
  ASSERT_EQ(seen.back().what, "installed") << seen.back().text;
  // The whole tree, colon names included, matches the source bundle.
  EXPECT_EQ(tree_listing(apps / "Example.app"), tree_listing(bundle));
  EXPECT_EQ(read_file(apps / "Example.app/Contents/a:b"), "colon\n");
  EXPECT_EQ(read_file(apps / "Example.app/Contents/a_b"), "underscore\n");
  EXPECT_EQ(read_file(apps / "Example.app/Contents/Sub:Dir/c:d"), "inner\n");
}

TEST_F(Flow, DiskImagesThatAreDamagedOrHoldLinksOut) {
  fs::path victim = dir.path() / "victim";
  fs::create_directories(victim);
  // A folder outside every image that links try to reach; it must keep its one file and content.
  write_file(victim / "secret", "kept");
  auto volume = [&](const std::string& name) {
    fs::path content = fixtures / name;
    make_bundle(content, "Example.app", "2.0");
    fs::create_directory_symlink("/Applications", content / "Applications");
    return content;
  };
  auto image_of = [&](const fs::path& content, const Udif& how = {}) {
    fs::path image = content.string() + ".dmg";
    udif_of(content, image, how);
    return read_file(image);
  };
  fs::path plain = volume("plain");
  std::string good = image_of(plain, {"zlib", false, "Example", 64});
  // 256 KiB of random bytes do not compress, so the image's data fork stays long enough to damage
  // in the middle of a zlib chunk.
  std::string noise(256 << 10, '\0');
  randombytes_buf(noise.data(), noise.size());
  fs::path noisy = volume("noisy");
  write_file(noisy / "Example.app/Contents/Resources/noise.bin", noise);
  std::string damaged = image_of(noisy, {"zlib", false, "Example", 64});
  // Flips one byte three quarters of the way into the data fork, so the image is still recognised
  // but one chunk fails its check.
  damaged[udif_data_fork_length(damaged) * 3 / 4] ^= 0x5a;

  fs::path linked_out = volume("linked-out");
  // A link inside the bundle that points at the victim folder by its absolute path.
  fs::create_directory_symlink(victim, linked_out / "Example.app/Contents/Victim");
  fs::path dotdot = volume("dotdot");
  fs::create_directory_symlink("../../../victim", dotdot / "escape");
  // The first link sits beside the bundle and is not copied; the second lies inside the bundle,
  // and its relative target climbs out of it.
  fs::create_directory_symlink("../../../../victim", dotdot / "Example.app/Contents/escape");
  fs::path empty = fixtures / "empty";
  fs::create_directories(empty / "Example");
  write_file(empty / "Example/ReadMe.txt", "nothing to install\n");
  fs::create_directory_symlink("/Applications", empty / "Applications");

  struct Case {
    const char* label;
    std::string body;
    std::string error;     // empty: installs
    // Only cases that install set source, the folder whose bundle the installed copy must match.
    fs::path source = {};  // what the installed bundle then matches
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 100),
       "hdiutil attach failed: hdiutil: attach failed - image not recognized"},
      {"damaged zlib chunk", damaged, "hdiutil attach failed: hdiutil: attach failed - damaged image (CRC Error)"},
      {"no bundle", image_of(empty), "no .app found in disk image"},
      {"bundle link to an absolute path outside", image_of(linked_out), "", linked_out / "Example.app"},
      {"links out through ..", image_of(dotdot), "", dotdot / "Example.app"},
  };
  auto path_of = [](const Case& c) {
    std::string path = std::string("/bad/") + c.label + "/Example.dmg";
    // Labels hold spaces, which become hyphens in the URL path.
    std::replace(path.begin(), path.end(), ' ', '-');
    return path;
  };
  for (const auto& c : cases) server.serve(path_of(c), c.body);
  server.start();
  for (const auto& c : cases) {
    fs::remove_all(apps / "Example.app");
    // Each case starts from an installed 1.0, so a failure can be shown to leave it untouched.
    make_bundle(apps, "Example.app", "1.0");
    auto before = tree_listing(apps);
    set_release(path_of(c), key.sign(c.body));
    auto seen = install();
    if (c.error.empty()) {
      EXPECT_EQ(seen.back().what, "installed") << c.label << ": " << seen.back().text;
      EXPECT_EQ(tree_listing(apps / "Example.app"), tree_listing(c.source)) << c.label;
    } else {
      EXPECT_EQ(seen.back().what, "install_failed") << c.label;
      EXPECT_EQ(seen.back().text, c.error) << c.label;
      EXPECT_EQ(tree_listing(apps), before) << c.label;
      EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0") << c.label;
    }
    EXPECT_EQ(tree_listing(victim), std::vector<std::string>{"secret"}) << c.label;
    EXPECT_EQ(read_file(victim / "secret"), "kept") << c.label;
    // A failure may leave the download in staging; a success leaves nothing.
    EXPECT_TRUE(staging_entries().empty() || staging_entries() == std::vector<std::string>{"Example.dmg"}) << c.label;
    // The temporary folder is cleared so that each case starts empty.
    fs::remove_all(tmp / "VantrelHub");
  }
  // The links stay links in the installed copy, pointing where they did.
  EXPECT_EQ(fs::read_symlink(apps / "Example.app/Contents/escape"), "../../../../victim");
}

TEST_F(Flow, ArchivesThatHoldNoInstallableBundle) {
  fs::path nested = fixtures / "nested";
  // The bundle sits one folder down in the archive, not at its top level.
  make_bundle(nested / "Folder", "Example.app", "1.0");
  zip_folder(nested / "Folder", fixtures / "nested.zip");
  write_raw_zip(fixtures / "linked.zip", {{"Example.app", "", home.string()}});
  // The second entry's name climbs two folders up from where it would be unpacked.
  write_raw_zip(fixtures / "escape.zip", {{"Example.app/", "", "", true}, {"../../escaped", "x"}});
  write_raw_zip(fixtures / "absolute.zip", {{(home / "absolute").string(), "x"}});
  std::map<std::string, std::string> bodies = {
      {"/a/Example.zip", read_file(fixtures / "nested.zip")},
      {"/b/Example.ZIP", read_file(fixtures / "linked.zip")},
      {"/c/Example.zip", read_file(fixtures / "escape.zip")},
      {"/d/Example.zip", read_file(fixtures / "absolute.zip")},
      {"/e/Example.tar.gz", "not installable"},
  };
  for (const auto& [path, body] : bodies) server.serve(path, body);
  server.start();
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {"/a/Example.zip", "no .app found in archive"},
      {"/b/Example.ZIP", "no .app found in archive"},
      {"/c/Example.zip", "unzip failed: ditto: "},
      {"/d/Example.zip", "unzip failed: ditto: "},
      {"/e/Example.tar.gz", "unsupported installer type for Example"},
  };
  for (const auto& c : cases) {
    set_release(c.path, key.sign(bodies[c.path]));
    auto seen = install();
    EXPECT_EQ(seen.back().what, "install_failed") << c.path;
    // rfind at position 0 makes this a prefix check, since ditto's own text follows the prefix.
    EXPECT_EQ(seen.back().text.rfind(c.prefix, 0), 0u) << c.path << ": " << seen.back().text;
    EXPECT_TRUE(fs::is_empty(apps)) << c.path;
    // Nothing may be written into the home folder, which the linked and absolute entries point at.
    EXPECT_TRUE(tree_listing(home).empty()) << c.path;
    // The escaped entry must not appear above the unpack folder.
    EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.path;
    // Only the download itself is left in staging.
    EXPECT_EQ(staging_entries().size(), 1u) << c.path;
    fs::remove_all(tmp / "VantrelHub");
  }
}

TEST_F(Flow, FullStagingDiskKeepsTheInstalledApp) {
  // The staging folder has room for the download but not for what it unpacks to.
  SmallFileSystem small(tmp, "1m");
  // Mounting a tmpfs needs root, so without it the test is skipped.
  if (!small.mounted)
    GTEST_SKIP() << "the full-disk case needs a 1 MiB tmpfs, which only root may mount: " << small.error;
  make_bundle(apps, "Example.app", "1.0");
  auto before = tree_listing(apps);
  fs::path bundle = make_bundle(fixtures / "big", "Example.app", "2.1.0");
  // A 4 MiB file, while the archive stays under 256 KiB, so the download fits in the 1 MiB folder
  // and its unpacked bundle does not.
  write_large_file(bundle / "Contents/Resources/data.bin", 4 << 20);
  zip_folder(bundle, fixtures / "big.zip");
  std::string body = read_file(fixtures / "big.zip");
  ASSERT_LT(body.size(), 256u << 10);
  server.serve("/rel/Example.zip", body);
  fs::path image = fixtures / "big.dmg";
  udif_of(bundle.parent_path(), image, {"zlib", false, "Example", 2048});
  std::string image_body = read_file(image);
  ASSERT_LT(image_body.size(), 256u << 10);
  server.serve("/rel/Example.dmg", image_body);
  // A download that does not fit at all.
  std::string huge(2 << 20, '\0');
  randombytes_buf(huge.data(), huge.size());
  server.serve("/huge/Example.zip", huge);
  server.start();
  struct Case {
    std::string path;
    std::string signature;
    std::string prefix;
  } cases[] = {
      {"/rel/Example.zip", key.sign(body), "unzip failed: ditto: Example.app/Contents/Resources/data.bin: "},
      {"/rel/Example.dmg", key.sign(image_body),
       "hdiutil attach failed: hdiutil: attach failed - No space left on device"},
      {"/huge/Example.zip", key.sign(huge), "write failed: No space left on device"},
  };
  for (const auto& c : cases) {
    set_release(c.path, c.signature);
    auto seen = install();
    EXPECT_EQ(seen.back().what, "install_failed") << c.path;
    EXPECT_EQ(seen.back().text.rfind(c.prefix, 0), 0u) << seen.back().text;
    EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0") << c.path;
    EXPECT_EQ(tree_listing(apps), before) << c.path;
    // At most the (partial) download is left in staging.
    EXPECT_EQ(staging_entries(), std::vector<std::string>{fs::path(c.path).filename().string()}) << c.path;
    fs::remove_all(tmp / "VantrelHub");
  }
}

TEST_F(Flow, TransferFailuresAndMissingRelease) {
  server.server().Get("/cut/Example.zip", [](const httplib::Request&, httplib::Response& res) {
    // States 500000 bytes but sends 2000 and then ends the response, so the body is cut short.
    res.set_content_provider(500000, "application/zip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(std::string(2000, 'z').data(), 2000);
      return false;
    });
  });
  server.start();
  // No feed entry yet: a failure without a transfer.
  auto seen = install();
  // With no release there is a single failure event, and not even a started event.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].what, "install_failed");
  EXPECT_EQ(seen[0].text, "no release information");

  // The signature is never checked here, since the download fails first.
  set_release("/none/Example.zip", "c2ln");
  seen = install();
  EXPECT_EQ(seen.front().what, "started");
  EXPECT_EQ(seen.back().text, "download failed: HTTP status client error (404 Not Found) for url (" +
                                  server.url("/none/Example.zip") + ")");
  // The 404 leaves nothing in staging.
  EXPECT_TRUE(staging_entries().empty());

  set_release("/cut/Example.zip", "c2ln");
  seen = install();
  EXPECT_EQ(seen.back().text.rfind("download interrupted: error decoding response body: ", 0), 0u) << seen.back().text;
  ASSERT_GE(seen.size(), 3u);
  // The event before the failure is progress above zero, so some bytes had arrived before the cut.
  EXPECT_EQ(seen[seen.size() - 2].what, "install_progress");
  EXPECT_GT(seen[seen.size() - 2].fraction, 0.0f);
  EXPECT_TRUE(fs::is_empty(apps));
}

TEST_F(Flow, OneInstallPerApplicationAtATime) {
  std::string body = zip_of_bundle("1.0");
  std::atomic<int> requests{0};
  std::atomic<bool> release{false};
  server.server().Get("/slow/Example.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content(body, "application/zip");
  });
  server.start();
  set_release("/slow/Example.zip", key.sign(body));
  on_install_app(ctx, "example");
  // Waits until the first install's download has reached the server.
  ASSERT_TRUE(wait_until([&] { return requests.load() == 1; }));
  // Requests while it runs end at once without a transfer of their own:
  // each is awaited to its end before the first is let go.
  for (int i = 0; i < 2; ++i) {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    asio::co_spawn(ctx.runtime->executor(), run_install(ctx, "example"),
                   [ended](std::exception_ptr) { ended->set_value(); });
    // Each extra request must end on its own within 60 s while the first is still held.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  }
  release = true;
  ASSERT_TRUE(
      wait_until([this] { return !running_installs().contains("example") && ends_install(events->last_transfer()); }));
  EXPECT_EQ(events->last_transfer().what, "installed") << events->last_transfer().text;
  int started = 0;
  for (const auto& e : events->transfers()) started += e.what == "started";
  // Only one install ever started, and only one download request reached the server.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(Flow, PlugInDownloadRevealAndLaunch) {
  {
    std::lock_guard lock(ctx.catalog->mutex);
    // The record has a URL for any platform as well; the download must use the one set next.
    ctx.catalog->records[1].any_download_url = server.url("/any/Plug.pkg");
  }
  server.serve("/mac/Plug.zip", "plug-in bytes");
  server.start();
  set_plug_in_url("/mac/Plug.zip");
  // A run killed while it downloaded left its partial file; a live run's stays.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path partial = home / "Downloads" / (".Other.zip.hub-part-" + std::to_string(dead));
  const fs::path live = home / "Downloads" / (".Mine.zip.hub-part-" + std::to_string(::getpid()));
  write_file(partial, "half");
  write_file(live, "writing");
  on_download_app(ctx, "plug");
  ASSERT_TRUE(wait_until([this] { return events->last_transfer().what == "downloaded"; }));
  // A partial file named with a process that is gone is removed; one named with this live process
  // is kept.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(live));
  fs::remove(live);
  auto seen = events->transfers();
  EXPECT_EQ(seen.front().what, "started");
  EXPECT_EQ(seen.front().tile, (TileRef{1, "plug"}));
  EXPECT_EQ(seen[seen.size() - 2].what, "download_progress");
  // The last progress before the end is 1.0, so the whole file arrived.
  EXPECT_EQ(seen[seen.size() - 2].fraction, 1.0f);
  EXPECT_EQ(seen.back().tile, (TileRef{1, "plug"}));
  fs::path saved = home / "Downloads" / "Plug.zip";
  EXPECT_EQ(read_file(saved), "plug-in bytes");
  // The saved file is revealed with open -R; the log records each call with its arguments
  // separated by tabs.
  std::string reveal = "open\t-R\t" + saved.string() + "\n";
  EXPECT_TRUE(wait_until([&] { return read_file(open_log) == reveal; })) << read_file(open_log);

  // "Show" reveals the same place, even after the file is gone.
  fs::remove(saved);
  on_reveal_download(ctx, "plug");
  // Revealing again asks open for the same path, although the file no longer exists.
  EXPECT_TRUE(wait_until([&] { return read_file(open_log) == reveal + reveal; })) << read_file(open_log);

  // A 404 leaves no file.
  events->clear();
  set_plug_in_url("/mac/Missing.zip");
  on_download_app(ctx, "plug");
  ASSERT_TRUE(wait_until([this] { return events->last_transfer().what == "download_failed"; }));
  // The error starts with the status text; the rest of it names the URL.
  EXPECT_EQ(events->last_transfer().text.rfind("download failed: HTTP status client error (404 Not Found)", 0), 0u);
  EXPECT_FALSE(fs::exists(home / "Downloads" / "Missing.zip"));

  // Launch does nothing for an application that is not installed, and opens
  // the installed bundle otherwise.
  fs::remove(open_log);
  on_launch_app(ctx, "example");
  // Gives a launch the time to reach open if one were made, since no event signals that nothing
  // happened.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(open_log));
  make_bundle(apps, "Example.app", "1.0");
  on_launch_app(ctx, "example");
  EXPECT_TRUE(wait_until([&] { return fs::exists(open_log) && !read_file(open_log).empty(); }));
  // The -- keeps open from reading the bundle path as an option.
  EXPECT_EQ(read_file(open_log), "open\t--\t" + (apps / "Example.app").string() + "\n");
}

// The demo site's disk-image release (scripts/make_demo_site.py) installs as
// the demo serves it: a zlib UDIF image of an HFS+ volume with the
// Applications link beside the bundle.
TEST_F(Flow, DemoDiskImageReleaseInstalls) {
  fs::path site = fixtures / "site";
  fs::path demo_key = fixtures / "demo-key.pem";
  // A fresh ed25519 key made with openssl is passed to the demo script.
  auto made = run_child({"openssl", "genpkey", "-algorithm", "ed25519", "-out", demo_key.string()}, {}, 30s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto demo = run_child({"/usr/bin/python3", std::string(HUB_SOURCE_DIR) + "/scripts/make_demo_site.py", site.string(),
                         (fixtures / "demo-home").string(), "http://127.0.0.1:1", demo_key.string()},
                        {}, 120s);
  ASSERT_EQ(demo.exit_code, 0) << demo.err;
  fs::path image = site / "downloads" / "lens-pro-5.0-beta.2.dmg";
  std::string body = read_file(image);
  // A UDIF image ends with a 512-byte trailer that starts with koly, so this checks that a UDIF
  // image was written.
  ASSERT_EQ(body.substr(body.size() - 512, 4), "koly");
  server.serve("/downloads/lens-pro-5.0-beta.2.dmg", body);
  server.start();
  // The release is signed with the test's own key and states the disk image type.
  set_release("/downloads/lens-pro-5.0-beta.2.dmg", key.sign(body), "application/x-apple-diskimage");
  {
    // As the demo catalog names it: the version shown is read under this name.
    std::lock_guard lock(ctx.catalog->mutex);
    // The version shown is read from the bundle under this name.
    ctx.catalog->records[0].bundle_name = "Vantrel Lens Pro.app";
  }
  auto seen = install();
  EXPECT_EQ(seen.back().what, "installed") << seen.back().text;
  EXPECT_EQ(seen.back().text, "5.0-beta.2");
  // Only the bundle ends up in apps, and not the Applications link beside it in the image.
  EXPECT_EQ(tree_listing(apps),
            (std::vector<std::string>{"Vantrel Lens Pro.app", "Vantrel Lens Pro.app/Contents",
                                      "Vantrel Lens Pro.app/Contents/Info.plist", "Vantrel Lens Pro.app/Contents/MacOS",
                                      "Vantrel Lens Pro.app/Contents/MacOS/lens-pro"}));
  EXPECT_TRUE(staging_entries().empty());
}

// Installer benchmarks, as ratios against plain tools in the same run and
// against the same local server. Not a test: nothing passes or fails.
//
//   download:  download_with_progress vs `curl -o` (throughput ratio, goal >= 0.9)
//   signature: verify of that file mapped, peak resident memory increase (goal < 64 MB)
//   zip:       a signed zip release downloaded to installed (run_install) vs curl + unzip + mv by hand (speed
//              ratio), and the signature check's share of it: the install against the same download and
//              unpacking without the check (goal <= 10 %)
//   disk image: install_downloaded of a bundle (a payload, 2000 small files, 40 frameworks of links) as zlib
//              UDIF images (HFS+) of even and of mixed chunk sizes vs `7zz x` + `cp -a` of each by hand (time
//              ratio, goal <= 1.3), and vs the same install from a zip (time ratio, reported: 7zz's UDIF decoding
//              sets the pace)
//
// Sizes: VANTREL_HUB_BENCH_DOWNLOAD_MB (default 1024), VANTREL_HUB_BENCH_INSTALL_MB (default 200),
// VANTREL_HUB_BENCH_IMAGE_MB (the disk image's payload, default 64); rounds of the zip row:
// VANTREL_HUB_BENCH_ROUNDS (default 5).
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "bench_support.h"
#include "installer/download.h"
#include "installer/install_task.h"
#include "installer/signature.h"
#include "installer/unpack.h"
#include "installer_fixtures.h"
#include "platform/staging.h"
#include "recording_events.h"
#include "test_server.h"

using namespace hub;
using namespace hub::test;
using namespace hub::bench;

namespace {

size_t env_mb(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Serves `size` bytes of a repeating pseudo-random block without holding the body.
void serve_generated(TestServer& server, const std::string& path, size_t size, const std::string& block) {
  server.server().Get(path, [size, &block](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [size, &block](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min({length, block.size() - offset % block.size(), size - offset});
                               return sink.write(block.data() + offset % block.size(), n);
                             });
  });
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("VANTREL_HUB_TOOLS_DIR", tool("").c_str(), 1);
  TaskRuntime rt;
  auto client = HttpClient::create(HttpClient::default_settings()).value();
  TestServer server;

  const size_t download_mb = env_mb("VANTREL_HUB_BENCH_DOWNLOAD_MB", 1024);
  const size_t install_mb = env_mb("VANTREL_HUB_BENCH_INSTALL_MB", 200);
  const size_t image_mb = env_mb("VANTREL_HUB_BENCH_IMAGE_MB", 64);
  std::string block(1 << 20, '\0');
  randombytes_buf(block.data(), block.size());
  serve_generated(server, "/big/Release.zip", download_mb << 20, block);

  // The install fixture: a bundle with an incompressible payload, zipped.
  fs::path src = dir.path() / "src";
  fs::path bundle = make_bundle(src, "Example.app", "1.0");
  {
    std::ofstream payload(bundle / "Contents" / "payload.bin", std::ios::binary);
    for (size_t i = 0; i < install_mb; ++i) payload.write(block.data(), block.size());
  }
  fs::path zip = dir.path() / "Example.zip";
  zip_folder(bundle, zip);
  server.server().Get("/app/Example.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    auto size = fs::file_size(zip);
    auto in = std::make_shared<std::ifstream>(zip, std::ios::binary);
    res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
      static thread_local std::string buf;
      buf.resize(std::min<size_t>(length, 1 << 20));
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
    });
  });
  server.start();

  // 1. Download throughput: alternating runs, the best of three each, so
  // write-back of one run's file weighs on both alike.
  fs::path curl_out = dir.path() / "curl.bin";
  std::atomic<long> reports{0};
  Result<fs::path> got = make_error("not run");
  double curl_s = 1e9, ours_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    curl_s = std::min(curl_s, run_shell("curl -s -o '" + curl_out.string() + "' " + server.url("/big/Release.zip")));
    fs::remove(curl_out);
    if (got.ok()) fs::remove(got.value());
    reports = 0;
    auto t = Clock::now();
    got = run_task(rt, download_with_progress(client, server.url("/big/Release.zip"), DownloadVariant::Release,
                                              [&reports](float) { ++reports; }));
    ours_s = std::min(ours_s, seconds_since(t));
    if (!got.ok()) {
      std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
      return 1;
    }
  }
  std::printf("download %zu MiB: curl %.2f s, ours %.2f s, throughput ratio %.2f (goal >= 0.90), %ld reports\n",
              download_mb, curl_s, ours_s, curl_s / ours_s, reports.load());

  // 2. Signature check of the mapped file.
  SigningKey key;
  std::string signature;
  {
    auto mapped = MappedFile::open(got.value()).value();
    unsigned char sig[crypto_sign_BYTES];
    // Signing needs the whole message once; that is the fixture's cost, not the check's.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(mapped.bytes().data()),
                         mapped.bytes().size(), key.sk);
    signature = base64(sig, sizeof sig);
  }
  reset_peak_rss();
  long before = status_kb("VmRSS:");
  auto t = Clock::now();
  bool valid;
  {
    auto mapped = MappedFile::open(got.value()).value();
    valid = verify_release_signature(mapped, signature, key.public_key());
  }
  double verify_s = seconds_since(t);
  long peak = status_kb("VmHWM:");
  std::printf("signature of %zu MiB: %s in %.2f s, peak resident increase %.1f MB (goal < 64)\n", download_mb,
              valid ? "valid" : "INVALID", verify_s, (peak - before) / 1024.0);
  fs::remove(got.value());

  // 3. The zip row: a signed release from the start of its download to the
  // installed bundle (run_install), against curl + unzip + mv by hand, and
  // against the same download and unpacking with no signature check, whose
  // difference is what the check costs. The three alternate in each round
  // (in turned order every other round), each after a sync, so write-back
  // weighs on all alike; medians are reported, and the range of the rounds.
  fs::path manual = dir.path() / "manual";
  fs::path apps = dir.path() / "Applications";
  fs::create_directories(apps);
  std::string zip_sig;
  {
    auto mapped = MappedFile::open(zip).value();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(mapped.bytes().data()),
                         mapped.bytes().size(), key.sk);
    zip_sig = base64(sig, sizeof sig);
  }
#ifdef HUB_TEST_OVERRIDES
  {
    const int rounds = static_cast<int>(env_mb("VANTREL_HUB_BENCH_ROUNDS", 5));
    setenv("VANTREL_HUB_APPLICATIONS_DIR", apps.c_str(), 1);
    setenv("VANTREL_HUB_RELEASE_PUBLIC_KEY", key.public_key().c_str(), 1);
    auto events = std::make_shared<RecordingEvents>();
    HubContext ctx = HubContext::create(std::make_shared<TaskRuntime>(), client, recorded(events));
    AppRecord record;
    record.id = "example";
    record.name = "Example";
    record.bundle_name = "Example.app";
    ctx.catalog->records = {record};
    FeedEntry release;
    release.version = "1.0";
    release.url = server.url("/app/Example.zip");
    release.ed_signature = zip_sig;
    ctx.feeds->entries["example"] = release;

    auto by_hand = [&] {
      fs::remove_all(manual);
      fs::create_directories(manual / "Applications");
      run_shell("sync");
      return run_shell("cd '" + manual.string() + "' && curl -s -o Example.zip " + release.url +
                       " && unzip -q Example.zip -d x && mv x/Example.app Applications/");
    };
    bool all_ok = true;
    auto ours = [&] {
      fs::remove_all(apps / "Example.app");
      events->clear();
      run_shell("sync");
      auto t0 = Clock::now();
      run_task(*ctx.runtime, run_install(ctx, "example"));
      double s = seconds_since(t0);
      auto last = events->last_transfer();
      if (last.what != "installed") {
        std::fprintf(stderr, "install failed: %s\n", last.text.c_str());
        all_ok = false;
      }
      return s;
    };
    auto unchecked = [&] {
      fs::remove_all(apps / "Example.app");
      run_shell("sync");
      auto t0 = Clock::now();
      auto file = run_task(rt, download_with_progress(client, release.url, DownloadVariant::Release, [](float) {}));
      bool ok = file.ok() && run_task(rt, install_downloaded(rt, file.value(), release, record)).ok();
      if (file.ok()) fs::remove(file.value());
      double s = seconds_since(t0);
      if (!ok) all_ok = false;
      return s;
    };
    std::vector<double> hand_s, ours_s, bare_s, ratio, share;
    for (int round = 0; round < rounds; ++round) {
      double h, o, b;
      if (round % 2 == 0) {
        h = by_hand();
        o = ours();
        b = unchecked();
      } else {
        b = unchecked();
        o = ours();
        h = by_hand();
      }
      hand_s.push_back(h);
      ours_s.push_back(o);
      bare_s.push_back(b);
      ratio.push_back(h / o);
      share.push_back((o - b) / o);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto high = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf(
        "zip release of a %zu MiB bundle (%.0f MiB), downloaded to installed, median of %d rounds: by hand (curl, "
        "unzip, mv) %.2f s, ours %.2f s, speed ratio %.2fx (rounds %.2f-%.2fx); without the signature check %.2f s, "
        "the check's share of the install %.0f %% (rounds %.0f-%.0f %%, goal <= 10 %%)%s\n",
        install_mb, fs::file_size(zip) / 1048576.0, rounds, median(hand_s), median(ours_s),
        median(hand_s) / median(ours_s), low(ratio), high(ratio), median(bare_s),
        100 * (median(ours_s) - median(bare_s)) / median(ours_s), 100 * low(share), 100 * high(share),
        all_ok ? "" : " [FAILED]");
    ctx.runtime->shutdown();
  }
#else
  std::printf("zip row: needs a build with HUB_TEST_OVERRIDES\n");
#endif

#ifdef HUB_TEST_OVERRIDES
  // 4. A release as a disk image, already downloaded, against unpacking it
  // by hand with 7zz and copying the bundle with cp -a, and against the same
  // release as a zip. The bundle is what releases hold: one large payload,
  // many small files, frameworks of links. Two images of its volume, both
  // written by the tests' image writer: chunks of 2048 sectors, and chunks
  // of sizes from 1 to 4096 sectors in turn (small chunks cost 7zz most, so
  // the first alone would flatter the stand-in). The best of three each, in
  // turns.
  {
    setenv("VANTREL_HUB_APPLICATIONS_DIR", apps.c_str(), 1);
    fs::path image_src = dir.path() / "image-src";
    fs::path image_bundle = make_bundle(image_src, "Example.app", "1.0", true);
    {
      std::ofstream payload(image_bundle / "Contents" / "payload.bin", std::ios::binary);
      for (size_t i = 0; i < image_mb; ++i) payload.write(block.data(), block.size());
    }
    for (int f = 0; f < 40; ++f) {
      fs::path fw = image_bundle / "Contents" / "Frameworks" / ("Part" + std::to_string(f) + ".framework");
      fs::create_directories(fw / "Versions" / "A" / "Resources");
      write_file(fw / "Versions" / "A" / ("Part" + std::to_string(f)), block.substr(f * 4096, 40000));
      for (int r = 0; r < 50; ++r)
        write_file(fw / "Versions" / "A" / "Resources" / ("strings-" + std::to_string(r) + ".txt"),
                   std::string(200 + r * 37, static_cast<char>('a' + r % 26)));
      fs::create_directory_symlink("A", fw / "Versions" / "Current");
      fs::create_symlink("Versions/Current/Part" + std::to_string(f), fw / ("Part" + std::to_string(f)));
      fs::create_directory_symlink("Versions/Current/Resources", fw / "Resources");
    }
    fs::create_directory_symlink("/Applications", image_src / "Applications");
    fs::path image_zip = dir.path() / "Image.zip";
    zip_folder(image_bundle, image_zip);
    fs::path staged_zip = staging_dir() / "Image.zip";
    fs::copy_file(image_zip, staged_zip, fs::copy_options::overwrite_existing);
    // Then images made apart from the tests' writer, laid out as Mac image
    // makers lay them out (bench/image_apart.py: a partitioned disk, a bundle
    // of some 1500 files of mixed sizes), so that the stand-in is not
    // measured only on images of the writer its tests were made with.
    struct Kind {
      const char* label;
      Udif how;
      std::vector<std::string> apart;  // image_apart.py's arguments, for an image made apart
    } kinds[] = {
        {"zlib UDIF, chunks of 2048 sectors", {"zlib", false, "Example", 2048}, {}},
        {"zlib UDIF, chunks of 1 to 4096 sectors", {"zlib", false, "Example", 2, false, "1,4096,8,512,2,2048,64"}, {}},
        {"image made apart (zlib, chunks of 2048 sectors)", {}, {"--codec", "zlib", "--chunk-sectors", "2048"}},
        {"image made apart (bzip2, chunks of 2048 sectors)", {}, {"--codec", "bzip2", "--chunk-sectors", "2048"}},
        {"image made apart (zlib, 6000 small files)", {}, {"--codec", "zlib", "--files", "6000"}},
        {"image made apart (zlib, Apple partition map, zero chunks, comments)",
         {},
         {"--codec", "zlib", "--layout", "apm", "--free", "zero", "--comments"}}};
    FeedEntry release;
    AppRecord record;
    record.name = "Example";
    for (const auto& kind : kinds) {
      fs::path image = dir.path() / "Example.dmg";
      fs::remove(image);
      if (kind.apart.empty()) {
        udif_of(image_src, image, kind.how);
      } else {
        std::string cmd = "python3 '" + std::string(HUB_SOURCE_DIR) + "/bench/image_apart.py' '" + image.string() +
                          "' --payload-mb " + std::to_string(image_mb);
        for (const auto& a : kind.apart) cmd += " " + a;
        run_shell(cmd + " >/dev/null");
      }
      fs::path staged_image = staging_dir() / "Example.dmg";
      fs::copy_file(image, staged_image, fs::copy_options::overwrite_existing);
      double zip_s = 1e9, image_s = 1e9, image_by_hand = 1e9;
      bool all_ok = true;
      for (int round = 0; round < 3; ++round) {
        for (auto [file, best] : {std::pair{staged_zip, &zip_s}, std::pair{staged_image, &image_s}}) {
          // The zip holds the tests' bundle, not the one made apart.
          if (!kind.apart.empty() && best == &zip_s) continue;
          fs::remove_all(apps / "Example.app");
          auto t0 = Clock::now();
          auto r = run_task(rt, install_downloaded(rt, file, release, record));
          *best = std::min(*best, seconds_since(t0));
          if (!r.ok()) {
            std::fprintf(stderr, "install of %s failed: %s\n", file.c_str(), r.error().c_str());
            all_ok = false;
          }
        }
        fs::path out = dir.path() / "by-hand";
        fs::remove_all(out);
        fs::create_directories(out / "Applications");
        image_by_hand = std::min(
            image_by_hand, run_shell("7zz x -y -bd -snld20 -o'" + (out / "x").string() + "' '" + image.string() +
                                     "' >/dev/null && cp -a '" + (out / "x/Example/Example.app").string() + "' '" +
                                     (out / "Applications").string() + "/'"));
        fs::remove_all(out);
      }
      char against_zip[96] = "";
      if (kind.apart.empty())
        std::snprintf(against_zip, sizeof against_zip, "; as zip %.2f s, UDIF against zip %.2f", zip_s,
                      image_s / zip_s);
      std::printf(
          "install of a %zu MiB release as %s (%.0f MiB): by hand (7zz x, cp -a) %.2f s, ours %.2f s, time ratio "
          "%.2f (goal <= 1.30)%s%s\n",
          image_mb, kind.label, fs::file_size(image) / 1048576.0, image_by_hand, image_s, image_s / image_by_hand,
          against_zip, all_ok ? "" : " [FAILED]");
      fs::remove(staged_image);
    }
  }
#endif
  rt.shutdown();
  return 0;
}

// Installer benchmarks, as ratios against plain tools in the same run and
// against the same local server. Not a test: nothing passes or fails.
//
//   download:  download_with_progress vs `curl -o`, alternating rounds (throughput ratio, goal >= 1)
//   signature: that download checked as an install checks it (hashed while it is written) vs unchecked: what
//              is left after the last byte, peak resident memory increase (goal < 64 MB)
//   zip:       a signed zip release downloaded to installed (run_install) vs curl + unzip + mv by hand (speed
//              ratio), and the signature check's share of it: the install against the same download and
//              unpacking without the check (goal <= 10 %)
//   disk image: install_downloaded of a bundle (a payload, 2000 small files, 40 frameworks of links) as zlib
//              UDIF images (HFS+) of even and of mixed chunk sizes vs `7zz x` + `cp -a` of each by hand (time
//              ratio, goal <= 1.3), and vs the same install from a zip (time ratio, reported: 7zz's UDIF decoding
//              sets the pace)
//
// Sizes: VANTREL_HUB_BENCH_DOWNLOAD_MB (default 1024), VANTREL_HUB_BENCH_INSTALL_MB (default 200),
// VANTREL_HUB_BENCH_IMAGE_MB (the disk image's payload, default 64); rounds of the download row:
// VANTREL_HUB_BENCH_DOWNLOAD_ROUNDS (default 6), of the zip row: VANTREL_HUB_BENCH_ROUNDS (default 5).
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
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

#include "bench_support.h"
#include "installer/download.h"
#include "installer/install_task.h"
#include "installer/release_check.h"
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

  // 1. Download throughput against curl -o: rounds alternate which goes
  // first, so write-back of one run's file weighs on both alike; medians.
  fs::path curl_out = dir.path() / "curl.bin";
  std::atomic<long> reports{0};
  Result<fs::path> got = make_error("not run");
  const int download_rounds = static_cast<int>(env_mb("VANTREL_HUB_BENCH_DOWNLOAD_ROUNDS", 6));
  std::vector<double> curl_runs, our_runs, download_ratio;
  auto ours_once = [&] {
    if (got.ok()) fs::remove(got.value());
    reports = 0;
    auto t = Clock::now();
    got = run_task(rt, download_with_progress(client, server.url("/big/Release.zip"), DownloadVariant::Release,
                                              [&reports](float) { ++reports; }));
    return seconds_since(t);
  };
  auto curl_once = [&] {
    double s = run_shell("curl -s -o '" + curl_out.string() + "' " + server.url("/big/Release.zip"));
    fs::remove(curl_out);
    return s;
  };
  for (int round = 0; round < download_rounds; ++round) {
    double c, o;
    if (round % 2 == 0) {
      c = curl_once();
      o = ours_once();
    } else {
      o = ours_once();
      c = curl_once();
    }
    if (!got.ok()) {
      std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
      return 1;
    }
    curl_runs.push_back(c);
    our_runs.push_back(o);
    download_ratio.push_back(c / o);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto high = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf(
      "download %zu MiB, median of %d alternating rounds: curl -o %.2f s, ours %.2f s, throughput ratio %.2f (rounds "
      "%.2f-%.2f, goal >= 1.00), %ld pieces read\n",
      download_mb, download_rounds, median(curl_runs), median(our_runs), median(download_ratio), low(download_ratio),
      high(download_ratio), reports.load() - 1);

  // 2. The release check as an install makes it: the download hashed on the
  // check's own thread while it is written, against the same download
  // unchecked; what is left of the check once the last byte is in, and the
  // peak resident increase. The fixture's signature needs the whole file at
  // once (a map of it here, outside what is timed).
  SigningKey key;
  auto sign_file = [&key](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const size_t size = fs::file_size(file);
    void* bytes = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, static_cast<const unsigned char*>(bytes), size, key.sk);
    if (bytes) ::munmap(bytes, size);
    return base64(sig, sizeof sig);
  };
  const std::string signature = sign_file(got.value());
  fs::remove(got.value());
  std::vector<double> checked_s, left_s, unchecked_s;
  bool all_valid = true;
  long peak_increase_kb = 0;
  for (int round = 0; round < 3; ++round) {
    unchecked_s.push_back(ours_once());
    fs::remove(got.value());
    reset_peak_rss();
    const long before = status_kb("VmRSS:");
    auto check = std::make_shared<ReleaseCheck>(signature, key.public_key());
    auto t = Clock::now();
    got = run_task(rt, download_with_progress(
                           client, server.url("/big/Release.zip"), DownloadVariant::Release, [](float) {}, check));
    auto in = Clock::now();
    auto valid = check->finish();
    checked_s.push_back(seconds_since(t));
    left_s.push_back(seconds_since(in));
    peak_increase_kb = std::max(peak_increase_kb, status_kb("VmHWM:") - before);
    all_valid = all_valid && got.ok() && valid.ok() && valid.value();
    fs::remove(got.value());
  }
  std::printf(
      "signature of %zu MiB as the install checks it, median of 3: download and check %.2f s, unchecked download "
      "%.2f s, left after the last byte %.3f s, %s, peak resident increase %.1f MB (goal < 64)\n",
      download_mb, median(checked_s), median(unchecked_s), median(left_s), all_valid ? "valid" : "INVALID",
      peak_increase_kb / 1024.0);

  // 3. The zip row: a signed release from the start of its download to the
  // installed bundle (run_install), against curl + unzip + mv by hand, and
  // against the same download and unpacking with no signature check, whose
  // difference is what the check costs. The three alternate in each round
  // (in turned order every other round), each after a sync, so write-back
  // weighs on all alike; medians are reported, and the range of the rounds.
  fs::path manual = dir.path() / "manual";
  fs::path apps = dir.path() / "Applications";
  fs::create_directories(apps);
  const std::string zip_sig = sign_file(zip);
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

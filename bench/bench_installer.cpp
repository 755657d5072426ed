// Installer benchmarks, as ratios against plain tools in the same run and
// against the same local server. Not a test: nothing passes or fails.
//
//   download:  download_with_progress vs `curl -o` (throughput ratio, goal >= 0.9)
//   signature: verify of that file mapped, peak resident memory increase (goal < 64 MB)
//   install:   download + verify + unzip + replace vs curl + unzip + cp -a by hand (time ratio, goal <= 1.3)
//   disk image: install_downloaded of a bundle (a payload, 2000 small files, 40 frameworks of links) as zlib
//              UDIF images (HFS+) of even and of mixed chunk sizes vs `7zz x` + `cp -a` of each by hand (time
//              ratio, goal <= 1.3), and vs the same install from a zip (time ratio, reported: 7zz's UDIF decoding
//              sets the pace)
//
// Sizes: VANTREL_HUB_BENCH_DOWNLOAD_MB (default 1024), VANTREL_HUB_BENCH_INSTALL_MB (default 200),
// VANTREL_HUB_BENCH_IMAGE_MB (the disk image's payload, default 64).
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "base/mapped_file.h"
#include "bench_support.h"
#include "installer/bundle_replace.h"
#include "installer/download.h"
#include "installer/signature.h"
#include "installer/unpack.h"
#include "installer_fixtures.h"
#include "platform/staging.h"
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

  // 3. Full install vs the same pipeline by hand.
  fs::path manual = dir.path() / "manual";
  fs::create_directories(manual / "Applications");
  std::string zip_sig;
  {
    auto mapped = MappedFile::open(zip).value();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(mapped.bytes().data()),
                         mapped.bytes().size(), key.sk);
    zip_sig = base64(sig, sizeof sig);
  }
  double by_hand =
      run_shell("cd '" + manual.string() + "' && curl -s -o Example.zip " + server.url("/app/Example.zip") +
                " && mkdir x && unzip -q Example.zip -d x && cp -a x/Example.app Applications/");
  fs::path apps = dir.path() / "Applications";
  fs::create_directories(apps);
  t = Clock::now();
  auto file = run_task(
      rt, download_with_progress(client, server.url("/app/Example.zip"), DownloadVariant::Release, [](float) {}));
  bool ok = file.ok();
  if (ok) {
    auto mapped = MappedFile::open(file.value()).value();
    ok = verify_release_signature(mapped, zip_sig, key.public_key());
  }
  if (ok) {
#ifdef HUB_TEST_OVERRIDES
    setenv("VANTREL_HUB_APPLICATIONS_DIR", apps.c_str(), 1);
    FeedEntry release;
    AppRecord record;
    record.name = "Example";
    ok = run_task(rt, install_downloaded(rt, file.value(), release, record)).ok();
#else
    // The same steps as install_downloaded's zip path, into a folder of the bench's own.
    fs::path extract = unique_temp_path("zip");
    fs::create_directories(extract);
    auto r = run_child({tool("ditto").string(), "-x", "-k", file.value().string(), extract.string()}, {},
                       std::chrono::minutes(10));
    ok = r.exit_code == 0;
    if (ok) {
      auto found = find_app_bundle_blocking(extract);
      ok = found && run_task(rt, replace_app_bundle(rt, *found, apps)).ok();
    }
    fs::remove_all(extract);
#endif
  }
  double ours_install = seconds_since(t);
  std::printf("install of a %zu MiB bundle: by hand %.2f s, ours %.2f s, time ratio %.2f (goal <= 1.30)%s\n",
              install_mb, by_hand, ours_install, ours_install / by_hand, ok ? "" : " [FAILED]");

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
    struct Kind {
      const char* label;
      Udif how;
    } kinds[] = {
        {"zlib UDIF, chunks of 2048 sectors", {"zlib", false, "Example", 2048}},
        {"zlib UDIF, chunks of 1 to 4096 sectors", {"zlib", false, "Example", 2, false, "1,4096,8,512,2,2048,64"}}};
    FeedEntry release;
    AppRecord record;
    record.name = "Example";
    for (const auto& kind : kinds) {
      fs::path image = dir.path() / "Example.dmg";
      fs::remove(image);
      udif_of(image_src, image, kind.how);
      fs::path staged_image = staging_dir() / "Example.dmg";
      fs::copy_file(image, staged_image, fs::copy_options::overwrite_existing);
      double zip_s = 1e9, image_s = 1e9, image_by_hand = 1e9;
      bool all_ok = true;
      for (int round = 0; round < 3; ++round) {
        for (auto [file, best] : {std::pair{staged_zip, &zip_s}, std::pair{staged_image, &image_s}}) {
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
      std::printf(
          "install of a %zu MiB release as %s (%.0f MiB): by hand (7zz x, cp -a) %.2f s, ours %.2f s, time ratio "
          "%.2f (goal <= 1.30); as zip %.2f s, UDIF against zip %.2f%s\n",
          image_mb, kind.label, fs::file_size(image) / 1048576.0, image_by_hand, image_s, image_s / image_by_hand,
          zip_s, image_s / zip_s, all_ok ? "" : " [FAILED]");
      fs::remove(staged_image);
    }
  }
#endif
  rt.shutdown();
  return 0;
}

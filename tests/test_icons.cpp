#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <asio/co_spawn.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "runtime/runtime.h"
#include "temp_dir.h"
#include "test_server.h"
#include "updates/builtin_icons.h"
#include "updates/icon_cache.h"
#include "updates/icon_scaling.h"
#include "updates/icons.h"

namespace fs = std::filesystem;
using hub::test::read_file;

namespace {

std::string make_image(int w, int h, const char* format = "PNG", QImage::Format f = QImage::Format_RGBA8888) {
  QImage img(w, h, f);
  img.fill(QColor(200, 100, 50, 255));
  QByteArray data;
  QBuffer buf(&data);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format);
  return std::string(data.constData(), size_t(data.size()));
}

QImage load(const std::string& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
}

std::string base64(const std::string& bytes) {
  return QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString();
}

// Points HOME at a fresh folder for the test's lifetime.
struct TempHome {
  hub::test::TempDir dir;
  std::string old;
  TempHome() {
    if (const char* h = std::getenv("HOME")) old = h;
    setenv("HOME", dir.path().c_str(), 1);
  }
  ~TempHome() { setenv("HOME", old.c_str(), 1); }
  fs::path icons() const { return dir.path() / "Library/Caches/VantrelHub/icons"; }
};

template <class T>
T run(hub::RuntimeHandle rt, hub::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt->executor(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

struct Env {
  hub::RuntimeHandle rt = std::make_shared<hub::TaskRuntime>();
  hub::HttpClientHandle client = hub::HttpClient::create(hub::HttpClient::default_settings()).value();
  ~Env() { rt->shutdown(); }
  // The icon file, or none when the tile keeps its icon.
  std::optional<fs::path> fetch(const hub::AppRecord& r) {
    auto icon = run(rt, hub::fetch_icon(rt, client, r));
    if (!icon.ok()) return std::nullopt;
    return icon.value();
  }
};

}  // namespace

TEST(Icons, SipHashKeys) {
  EXPECT_EQ(hub::icon_cache_key("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(hub::icon_cache_key("abc").size(), 16u);
  // Longer than one block, and case sensitive.
  EXPECT_NE(hub::icon_cache_key("https://e.example/Icon.png"), hub::icon_cache_key("https://e.example/icon.png"));
  EXPECT_EQ(hub::icon_cache_key(""), hub::icon_cache_key(std::string()));
}

TEST(Icons, NormalisedSizes) {
  struct Case {
    int w, h, nw, nh;
  } cases[] = {{512, 256, 128, 64}, {100, 300, 43, 128}, {1000, 1, 128, 1}, {129, 129, 128, 128}};
  for (const auto& c : cases) {
    auto out = hub::normalize_icon(make_image(c.w, c.h));
    QImage img = load(out);
    ASSERT_FALSE(img.isNull()) << c.w << "x" << c.h;
    EXPECT_EQ(img.width(), c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(img.height(), c.nh) << c.w << "x" << c.h;
    EXPECT_EQ(out.substr(1, 3), "PNG");
  }
  // Colour survives the filter.
  QImage img = load(hub::normalize_icon(make_image(512, 256)));
  EXPECT_EQ(img.pixelColor(64, 32), QColor(200, 100, 50, 255));
}

TEST(Icons, KeepsLayouts) {
  QImage grey = load(hub::normalize_icon(make_image(300, 300, "PNG", QImage::Format_Grayscale8)));
  EXPECT_EQ(grey.format(), QImage::Format_Grayscale8);
  QImage wide = load(hub::normalize_icon(make_image(300, 300, "PNG", QImage::Format_RGBA64)));
  EXPECT_EQ(wide.depth(), 64);
}

TEST(Icons, SmallImagesAndNonImagesKeptByteForByte) {
  for (const auto& bytes : {make_image(128, 128), make_image(20, 10), make_image(64, 64, "JPEG", QImage::Format_RGB32),
                            std::string("<html>not an image</html>")})
    EXPECT_EQ(hub::normalize_icon(bytes), bytes);
}

TEST(Icons, InlineThenUrlThenBuiltin) {
  TempHome home;
  hub::test::TestServer server;  // outlives the client, so no keep-alive connection holds it up
  Env env;
  const std::string big = make_image(512, 256);
  int hits = 0;
  server.server().Get("/icon.png", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(big, "image/png");
  });
  server.serve("/page.png", "<html>oops</html>", "text/html");
  server.start();

  hub::AppRecord r;
  r.id = "depot";
  r.icon_data = base64(big);
  auto p = env.fetch(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.icons() / ("depot-" + hub::icon_cache_key(*r.icon_data) + ".png"));
  EXPECT_EQ(load(read_file(*p)).size(), QSize(128, 64));
  EXPECT_EQ(env.fetch(r), p);  // the file is reused

  // Bad inline data and a working URL: the URL.
  r.icon_data = "not base64!";
  r.icon_src = server.url("/icon.png");
  p = env.fetch(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "depot-" + hub::icon_cache_key(*r.icon_src) + ".png");
  EXPECT_EQ(env.fetch(r), p);
  EXPECT_EQ(hits, 1);
  // Another letter case is another key and another fetch.
  r.icon_src = server.url("/ICON.png");
  EXPECT_EQ(env.fetch(r)->filename(), "depot.bundled.png");  // 404 there

  // Bad inline data and no URL: the built-in icon.
  r.icon_src.reset();
  p = env.fetch(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.icons() / "depot.bundled.png");
  EXPECT_EQ(load(read_file(*p)).size(), QSize(128, 128));

  // A page that is not an image is stored unchanged.
  hub::AppRecord page;
  page.id = "other";
  page.icon_src = server.url("/page.png");
  p = env.fetch(page);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_file(*p), "<html>oops</html>");

  // No source at all: the placeholder under the id's name.
  hub::AppRecord none;
  none.id = "nothing";
  p = env.fetch(none);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "nothing.bundled.png");
  EXPECT_EQ(read_file(*p), read_file(HUB_SOURCE_DIR "/resources/icons/placeholder.png"));

  // An existing empty file is used as it is, without a request.
  hub::AppRecord empty;
  empty.id = "empty";
  empty.icon_src = server.url("/icon.png");
  hub::test::write_file(home.icons() / ("empty-" + hub::icon_cache_key(*empty.icon_src) + ".png"), "");
  EXPECT_TRUE(env.fetch(empty));
  EXPECT_EQ(hits, 1);

  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(home.icons()))
    EXPECT_EQ(e.path().filename().string().find(".hub-new-"), std::string::npos) << e.path();
}

TEST(Icons, IdsThatAreNotFileNamesGetNoFile) {
  TempHome home;
  Env env;
  for (const char* id : {"../escape", "a/b", "..", "", "."}) {
    hub::AppRecord r;
    r.id = id;
    r.icon_data = base64(make_image(10, 10));
    EXPECT_FALSE(env.fetch(r)) << id;
    EXPECT_FALSE(hub::builtin_icon(id)) << id;
    EXPECT_EQ(hub::builtin_icon_url(id), "qrc:/resources/icons/placeholder.png");
  }
  EXPECT_FALSE(fs::exists(home.dir.path() / "Library/Caches/VantrelHub/escape-"));
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(home.dir.path()); it != fs::recursive_directory_iterator(); ++it)
    files += it->is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST(Icons, BuiltinImagesByExactId) {
  TempHome home;
  EXPECT_EQ(hub::builtin_icon_resource("lens-pro"), hub::builtin_icon_resource("lenspro"));
  EXPECT_EQ(hub::builtin_icon_resource("lens-lite"), hub::builtin_icon_resource("lenslite"));
  EXPECT_EQ(hub::builtin_icon_resource("Depot"), ":/resources/icons/placeholder.png");
  auto p = hub::builtin_icon("ferry");
  ASSERT_TRUE(p);
  EXPECT_EQ(read_file(*p), read_file(HUB_SOURCE_DIR "/resources/icons/ferry.png"));
  EXPECT_EQ(hub::builtin_icon_url("ferry").rfind("file:///", 0), 0u);
}

TEST(Icons, NoHomeNoIcon) {
  TempHome home;
  // A home folder that cannot hold the cache folder.
  hub::test::write_file(home.dir.path() / "file", "x");
  setenv("HOME", (home.dir.path() / "file").c_str(), 1);
  EXPECT_FALSE(hub::icon_cache_dir());
  EXPECT_FALSE(hub::builtin_icon("depot"));
}

/*
 * Tests how app icons are normalised, named, fetched, cached and replaced by built-in images.
 * normalize_icon is checked for output sizes, pixel layouts and the inputs it returns unchanged.
 * fetch_icon is driven through Env, which runs its coroutine on a task runtime and returns the
 * cached file's path or nothing. TempHome points HOME at an empty folder so that every test starts
 * with an empty cache. Input images come from Qt, or from libpng written row by row when they are
 * too large to hold in memory.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <QBuffer>
#include <QImage>
#include <asio/co_spawn.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "heap_use.h"
#include "runtime/runtime.h"
#include "temp_dir.h"
#include "test_server.h"
#include "updates/builtin_icons.h"
#include "updates/icon_cache.h"
#include "updates/icon_scaling.h"
#include "updates/icons.h"
#include "window/tiles.h"

namespace fs = std::filesystem;
using hub::test::read_file;

namespace {

// Encodes a solid w×h image in the given format with Qt; an empty result means Qt has no writer
// for that format.
std::string make_image(int w, int h, const char* format = "PNG", QImage::Format f = QImage::Format_RGBA8888) {
  QImage img(w, h, f);
  img.fill(QColor(200, 100, 50, 255));
  QByteArray data;
  QBuffer buf(&data);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format);
  return std::string(data.constData(), size_t(data.size()));
}

// Decodes bytes with Qt, which picks the format from the data itself; a null QImage means they
// were not a readable image.
QImage load(const std::string& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
}

// A solid RGBA PNG, written row by row: the test never holds its pixels.
std::string solid_png(int width, int height) {
  // Calls without error callbacks; the PNG is written straight into the out string through the
  // write callback below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_set_filter(png, 0, PNG_FILTER_NONE);  // solid rows need no filter, and choosing one is slow
  png_write_info(png, info);
  // One row of four bytes (RGBA) per pixel, filled once and written again for every line, so
  // memory stays at one row whatever the height.
  std::vector<unsigned char> row(size_t(width) * 4);
  for (size_t i = 0; i < row.size(); i += 4) {
    row[i] = 200;
    row[i + 1] = 100;
    row[i + 2] = 50;
    row[i + 3] = 255;
  }
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}
std::string solid_png(int side) { return solid_png(side, side); }

std::string base64(const std::string& bytes) {
  return QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString();
}

// Points HOME at a fresh folder for the test's lifetime.
struct TempHome {
  hub::test::TempDir dir;
  std::string old;
  TempHome() {
    // An unset HOME is remembered as an empty string and restored as that.
    if (const char* h = std::getenv("HOME")) old = h;
    setenv("HOME", dir.path().c_str(), 1);
  }
  ~TempHome() { setenv("HOME", old.c_str(), 1); }
  // The cache folder that the icon code uses under HOME.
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
  // Shuts the runtime down before the client and runtime handles are released.
  ~Env() { rt->shutdown(); }
  // The icon file, or none when the tile keeps its icon.
  std::optional<fs::path> fetch(const hub::AppRecord& r) {
    // A failed fetch and a tile that keeps its icon both come back as nullopt.
    auto icon = run(rt, hub::fetch_icon(rt, client, r));
    if (!icon.ok()) return std::nullopt;
    return icon.value();
  }
};

}  // namespace

TEST(Icons, SipHashKeys) {
  // The key is 16 characters long.
  EXPECT_EQ(hub::icon_cache_key("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(hub::icon_cache_key("abc").size(), 16u);
  // Longer than one block, and case sensitive.
  EXPECT_NE(hub::icon_cache_key("https://e.example/Icon.png"), hub::icon_cache_key("https://e.example/icon.png"));
  EXPECT_EQ(hub::icon_cache_key(""), hub::icon_cache_key(std::string()));
}

TEST(Icons, NormalisedSizes) {
  struct Case {
    const char* format;
    int w, h, nw, nh;
  } cases[] = {{"PNG", 512, 256, 128, 64},  {"PNG", 100, 300, 43, 128},   {"PNG", 1000, 1, 128, 1},
               {"PNG", 129, 129, 128, 128}, {"WEBP", 400, 400, 128, 128}, {"JPEG", 300, 200, 128, 85},
               {"BMP", 200, 300, 85, 128}};
  for (const auto& c : cases) {
    const std::string in = make_image(c.w, c.h, c.format);
    ASSERT_FALSE(in.empty()) << "Qt writes no " << c.format;
    auto out = hub::normalize_icon(in);
    QImage img = load(out);
    ASSERT_FALSE(img.isNull()) << c.format << " " << c.w << "x" << c.h;
    EXPECT_EQ(img.width(), c.nw) << c.format << " " << c.w << "x" << c.h;
    EXPECT_EQ(img.height(), c.nh) << c.format << " " << c.w << "x" << c.h;
    // Bytes 1 to 3 of a PNG file's signature spell PNG, so every scaled result, whatever it came
    // in as, is a PNG.
    EXPECT_EQ(out.substr(1, 3), "PNG") << c.format;
  }
  // Colour survives the filter.
  QImage img = load(hub::normalize_icon(make_image(512, 256)));
  // The solid input colour must come out exactly, also at the centre of the 128×64 result.
  EXPECT_EQ(img.pixelColor(64, 32), QColor(200, 100, 50, 255));
}

TEST(Icons, KeepsLayouts) {
  // A greyscale input stays greyscale and a 64-bit input keeps 64 bits per pixel, instead of being
  // converted to RGBA.
  QImage grey = load(hub::normalize_icon(make_image(300, 300, "PNG", QImage::Format_Grayscale8)));
  EXPECT_EQ(grey.format(), QImage::Format_Grayscale8);
  QImage wide = load(hub::normalize_icon(make_image(300, 300, "PNG", QImage::Format_RGBA64)));
  EXPECT_EQ(wide.depth(), 64);
}

// A PNG is scaled as its rows are read, a BMP decoded whole: the same pixels
// give the same icon.
TEST(Icons, RowByRowAndWholeDecodesAgree) {
  QImage img(300, 200, QImage::Format_RGB888);
  // A pattern in which every pixel differs, so any difference between the two ways of scaling
  // would show.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixelColor(x, y, QColor((x * 7) % 256, (y * 5) % 256, (x ^ y) % 256));
  const auto encoded = [&img](const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(img.save(&buffer, format));
    return bytes.toStdString();
  };
  const QImage streamed = load(hub::normalize_icon(encoded("PNG")));
  const QImage whole = load(hub::normalize_icon(encoded("BMP")));
  // 300×200 becomes 128×85, as in the size table above.
  ASSERT_EQ(streamed.size(), QSize(128, 85));
  // Both are converted to the same format first, so only the pixels are compared and not how they
  // are laid out.
  EXPECT_EQ(streamed.convertToFormat(QImage::Format_RGB888), whole.convertToFormat(QImage::Format_RGB888));
}

TEST(Icons, SmallImagesAndNonImagesKeptByteForByte) {
  // Images of 128 px or less on their longer side, and bytes that are not an image at all, come
  // back unchanged.
  for (const auto& bytes : {make_image(128, 128), make_image(20, 10), make_image(64, 64, "JPEG", QImage::Format_RGB32),
                            make_image(64, 64, "WEBP"), std::string("<html>not an image</html>")})
    EXPECT_EQ(hub::normalize_icon(bytes), bytes);
}

// What cannot be scaled is kept as it came, like bytes that are no image.
TEST(Icons, UnscalableImagesKeptByteForByte) {
  const std::string big = solid_png(1000);
  // A PNG cut in half, and PNGs 65536 pixels wide or high, are returned as they came.
  for (const auto& bytes : {big.substr(0, big.size() / 2), solid_png(65536, 1), solid_png(1, 65536)})
    EXPECT_EQ(hub::normalize_icon(bytes), bytes);
  // 65535 pixels is still scaled, so 65536 is the first size that is not.
  EXPECT_EQ(load(hub::normalize_icon(solid_png(65535, 1))).size(), QSize(128, 1));
}

// WebP, inline or fetched from a name that says PNG: a large one is cached
// as a 128 px PNG, a small one as it came, and both load.
TEST(Icons, WebpIconsAreCachedAndLoad) {
  TempHome home;
  hub::test::TestServer server;
  Env env;
  // WebP bytes are served under a .png name with an image/png type, so the format has to be read
  // from the bytes.
  server.serve("/icon.png", make_image(400, 400, "WEBP"), "image/png");
  server.start();

  hub::AppRecord fetched;
  fetched.id = "fetched";
  fetched.icon_src = server.url("/icon.png");
  auto p = env.fetch(fetched);
  ASSERT_TRUE(p);
  // A fetched icon's file is named after the record id and the cache key of its source URL.
  EXPECT_EQ(p->filename(), "fetched-" + hub::icon_cache_key(*fetched.icon_src) + ".png");
  const std::string big = read_file(*p);
  EXPECT_EQ(big.substr(1, 3), "PNG");
  EXPECT_EQ(load(big).size(), QSize(128, 128));
  EXPECT_FALSE(hub::loadable_icon_url(p->string()).isEmpty());

  hub::AppRecord inline_small;
  inline_small.id = "inline";
  const std::string small = make_image(64, 64, "WEBP");
  inline_small.icon_data = base64(small);
  p = env.fetch(inline_small);
  ASSERT_TRUE(p);
  // A 64 px WebP is at or under 128 px and is cached byte for byte.
  EXPECT_EQ(read_file(*p), small);
  EXPECT_FALSE(hub::loadable_icon_url(p->string()).isEmpty());
}

// Large icons are scaled in memory that does not grow with them: four at once
// (two inline, two fetched), each bigger than Qt's readers take whole.
TEST(Icons, LargeIconsAreScaledInBoundedMemory) {
  TempHome home;
  hub::test::TestServer server;
  Env env;
  // A decoded 6000×6000 RGBA image takes 6000·6000·4 = 144 MB, so four of them decoded whole would
  // go far past the limit below.
  const std::string huge = solid_png(6000);
  server.serve("/huge.png", huge, "image/png");
  server.start();
  std::vector<hub::AppRecord> records;
  for (int i = 0; i < 4; ++i) {
    hub::AppRecord r;
    r.id = "big" + std::to_string(i);
    // Even records are inline with slightly different sizes and odd ones use URLs with different
    // queries, so all four have different cache keys and each is scaled.
    if (i % 2 == 0) r.icon_data = base64(solid_png(5600 + i));
    else r.icon_src = server.url("/huge.png?" + std::to_string(i));
    records.push_back(std::move(r));
  }

  std::vector<std::optional<fs::path>> files(records.size());
  const auto growth = hub::test::peak_resident_growth([&] {
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < records.size(); ++i)
      done.push_back(std::async(std::launch::async, [&, i] { files[i] = env.fetch(records[i]); }));
    for (auto& d : done) d.get();
  });
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(files[i]) << records[i].id;
    // A name with .bundled. would mean the built-in fallback was used instead of the real icon.
    EXPECT_EQ(files[i]->filename().string().find(".bundled."), std::string::npos) << records[i].id;
    const QImage img = load(read_file(*files[i]));
    EXPECT_EQ(img.size(), QSize(128, 128)) << records[i].id;
    EXPECT_EQ(img.pixelColor(64, 64), QColor(200, 100, 50, 255)) << records[i].id;
  }
  // peak_resident_growth gives nothing where the peak cannot be reset, and then the growth cannot
  // be measured.
  ASSERT_TRUE(growth) << "the peak of resident memory cannot be reset here";
  EXPECT_LT(*growth, 200 << 20) << "peak grew by " << (*growth >> 20) << " MB";
  std::printf("peak resident memory grew by %lld MB\n", static_cast<long long>(*growth >> 20));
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
  // Inline data is keyed on the base64 text itself.
  EXPECT_EQ(*p, home.icons() / ("depot-" + hub::icon_cache_key(*r.icon_data) + ".png"));
  EXPECT_EQ(load(read_file(*p)).size(), QSize(128, 64));
  // A second fetch with the same data gives the same path.
  EXPECT_EQ(env.fetch(r), p);  // the file is reused

  // Bad inline data and a working URL: the URL.
  r.icon_data = "not base64!";
  r.icon_src = server.url("/icon.png");
  p = env.fetch(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "depot-" + hub::icon_cache_key(*r.icon_src) + ".png");
  EXPECT_EQ(env.fetch(r), p);
  // Both fetches of the URL caused one request, so the second one used the cached file.
  EXPECT_EQ(hits, 1);
  // Another letter case is another key and another fetch.
  r.icon_src = server.url("/ICON.png");
  // No handler serves /ICON.png, so the request gets a 404 and the record falls back to its
  // built-in icon.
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
  // The HTML body has no image in it, so it is kept as it came, as normalize_icon does.
  EXPECT_EQ(read_file(*p), "<html>oops</html>");

  // No source at all: the placeholder under the id's name.
  hub::AppRecord none;
  none.id = "nothing";
  p = env.fetch(none);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "nothing.bundled.png");
  // An id with no image of its own gets the placeholder from the source tree's resources.
  EXPECT_EQ(read_file(*p), read_file(HUB_SOURCE_DIR "/resources/icons/placeholder.png"));

  // An existing empty file is used as it is, without a request.
  hub::AppRecord empty;
  empty.id = "empty";
  empty.icon_src = server.url("/icon.png");
  // An empty file already in the cache under the right name counts as a cached icon.
  hub::test::write_file(home.icons() / ("empty-" + hub::icon_cache_key(*empty.icon_src) + ".png"), "");
  EXPECT_TRUE(env.fetch(empty));
  // hits is still one, so no request was made for the empty record.
  EXPECT_EQ(hits, 1);

  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(home.icons()))
    EXPECT_EQ(e.path().filename().string().find(".hub-new-"), std::string::npos) << e.path();
}

TEST(Icons, IdsThatAreNotFileNamesGetNoFile) {
  TempHome home;
  Env env;
  // Ids with a path separator, dot names and the empty id cannot be used as file names.
  for (const char* id : {"../escape", "a/b", "..", "", "."}) {
    hub::AppRecord r;
    r.id = id;
    r.icon_data = base64(make_image(10, 10));
    EXPECT_FALSE(env.fetch(r)) << id;
    EXPECT_FALSE(hub::builtin_icon(id)) << id;
    // Such ids still get a URL: the placeholder in the Qt resources.
    EXPECT_EQ(hub::builtin_icon_url(id), "qrc:/resources/icons/placeholder.png");
  }
  // A file named from ../escape would end up one folder above the icons folder.
  EXPECT_FALSE(fs::exists(home.dir.path() / "Library/Caches/VantrelHub/escape-"));
  size_t files = 0;
  // No regular file at all may appear anywhere under the temporary home.
  for (auto it = fs::recursive_directory_iterator(home.dir.path()); it != fs::recursive_directory_iterator(); ++it)
    files += it->is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST(Icons, BuiltinImagesByExactId) {
  TempHome home;
  // An id with a hyphen and the same id without it map to the same image.
  EXPECT_EQ(hub::builtin_icon_resource("lens-pro"), hub::builtin_icon_resource("lenspro"));
  EXPECT_EQ(hub::builtin_icon_resource("lens-lite"), hub::builtin_icon_resource("lenslite"));
  // Lookup is case sensitive, so a capitalised id gets the placeholder.
  EXPECT_EQ(hub::builtin_icon_resource("Depot"), ":/resources/icons/placeholder.png");
  auto p = hub::builtin_icon("ferry");
  ASSERT_TRUE(p);
  EXPECT_EQ(read_file(*p), read_file(HUB_SOURCE_DIR "/resources/icons/ferry.png"));
  // A built-in icon's URL points at the file written out to disk, not at a resource.
  EXPECT_EQ(hub::builtin_icon_url("ferry").rfind("file:///", 0), 0u);
}

TEST(Icons, NoHomeNoIcon) {
  TempHome home;
  // A home folder that cannot hold the cache folder.
  hub::test::write_file(home.dir.path() / "file", "x");
  // HOME now names a regular file, so no cache folder can be created under it.
  setenv("HOME", (home.dir.path() / "file").c_str(), 1);
  EXPECT_FALSE(hub::icon_cache_dir());
  EXPECT_FALSE(hub::builtin_icon("depot"));
}

/*
 * Reads an in-memory PNG through libpng, using a read callback over the byte view. The constructor
 * reads the header and sets expansion transforms that normalise it. read_rows then hands out one
 * row at a time from a single reused buffer. Both read_header and read_rows set their own setjmp
 * target, because libpng reports errors by jumping back to it.
 */
#include "updates/png_rows.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace hub {

namespace {

png_structp as_png(void* p) { return static_cast<png_structp>(p); }
png_infop as_info(void* p) { return static_cast<png_infop>(p); }

// libpng reports a failure by a jump back to the setjmp of the call that
// began the read, so the functions holding one keep no C++ object in their
// frame. Nothing is printed.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

}  // namespace

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

PngRows::PngRows(std::string_view bytes) : source_{bytes} {
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!png_) return;
  info_ = png_create_info_struct(as_png(png_));
  if (!info_) return;
  // The subtraction cannot wrap, because read never passes the data's size. A short read raises a
  // libpng error that jumps to the active setjmp.
  png_set_read_fn(as_png(png_), &source_, [](png_structp png, png_bytep out, size_t n) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (n > source->bytes.size() - source->read) png_error(png, "the data ends early");
    std::memcpy(out, source->bytes.data() + source->read, n);
    source->read += n;
  });
  // On a bad header the layout stays empty, and read_rows checks that before it touches the
  // unsized row buffer.
  if (!read_header()) {
    layout_.reset();
    return;
  }
  // Sized after png_read_update_info, so one row holds the samples as they are after the
  // transforms.
  row_.resize(png_get_rowbytes(as_png(png_), as_info(info_)));
}

PngRows::~PngRows() {
  if (!png_) return;
  png_structp png = as_png(png_);
  png_infop info = as_info(info_);
  // The info struct is null when its creation failed.
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
}

bool PngRows::read_header() {
  png_structp png = as_png(png_);
  png_infop info = as_info(info_);
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // After these transforms only 1, 3 or 4 channels remain; any other count is refused below.
  if (colour == PNG_COLOR_TYPE_PALETTE || depth < 8 || transparency) png_set_expand(png);
  if ((colour == PNG_COLOR_TYPE_GRAY && transparency) || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // PNG stores 16-bit samples big-endian, and the swap gives little-endian ones.
  if (depth == 16) png_set_swap(png);
  png_read_update_info(png, info);

  const int channels = png_get_channels(png, info);
  if (channels != 1 && channels != 3 && channels != 4) return false;
  layout_.emplace();
  layout_->width = width;
  layout_->height = height;
  layout_->channels = std::size_t(channels);
  layout_->wide = png_get_bit_depth(png, info) == 16;
  layout_->interlaced = interlace != PNG_INTERLACE_NONE;
  return true;
}

bool PngRows::read_rows(RowSink sink, void* context) {
  if (!layout_ || layout_->interlaced) return false;
  png_structp png = as_png(png_);
  unsigned char* row = row_.data();
  const png_uint_32 height = png_uint_32(layout_->height);
  // Every row overwrites the same buffer, so the sink must take what it needs before it returns.
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row, nullptr);
    sink(context, row);
  }
  return true;
}

}  // namespace hub

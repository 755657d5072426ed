#pragma once
// The separable Lanczos-3 filter that scales icons down, fed one input row at
// a time: only the output and the row at hand are held, whatever the input's
// size.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hub {

class LanczosScaler {
 public:
  // `channels` (1 to 4) samples a pixel, in and out.
  LanczosScaler(std::size_t in_width, std::size_t in_height, std::size_t channels, std::size_t out_width,
                std::size_t out_height);

  // Adds the next input row, top to bottom: in_width pixels, each pixel's
  // samples `pixel_stride` samples after the last pixel's (a stride beyond
  // the channels skips padding). Rows past in_height are ignored.
  void add_row(const std::uint8_t* row, std::size_t pixel_stride);
  void add_row(const std::uint16_t* row, std::size_t pixel_stride);

  // A sample of the output once every row is in, neither rounded nor clamped.
  double sample(std::size_t x, std::size_t y, std::size_t channel) const {
    return out_[(y * out_width_ + x) * channels_ + channel];
  }
  std::size_t out_width() const { return out_width_; }
  std::size_t out_height() const { return out_height_; }
  std::size_t channels() const { return channels_; }

 private:
  // The input range that one output index reads, with normalised weights.
  struct Taps {
    std::size_t first = 0;
    std::vector<double> weights;
  };
  static std::vector<Taps> taps_for(std::size_t in, std::size_t out);
  template <class Sample>
  void add(const Sample* row, std::size_t pixel_stride);

  std::size_t channels_, out_width_, out_height_, in_height_;
  std::vector<Taps> horizontal_, vertical_;
  std::vector<double> row_;  // the row at hand, filtered horizontally
  std::vector<double> out_;  // every output row, summed up as input rows come
  std::size_t next_row_ = 0;
  std::size_t first_open_ = 0;  // the first output row that still takes input
};

}  // namespace hub

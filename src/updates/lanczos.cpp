#include "updates/lanczos.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace hub {

namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * M_PI;
  return std::sin(a) / a;
}
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

}  // namespace

std::vector<LanczosScaler::Taps> LanczosScaler::taps_for(std::size_t in, std::size_t out) {
  std::vector<Taps> all(out);
  const double ratio = double(in) / double(out);
  // Scaling down widens the filter by the ratio, so every input sample counts.
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  for (std::size_t o = 0; o < out; ++o) {
    const double centre = (double(o) + 0.5) * ratio;
    long left = long(std::floor(centre - support));
    long right = long(std::ceil(centre + support));
    left = std::clamp(left, 0L, long(in) - 1);
    right = std::clamp(right, left + 1, long(in));
    Taps taps{std::size_t(left), {}};
    taps.weights.reserve(std::size_t(right - left));
    double sum = 0;
    for (long i = left; i < right; ++i) {
      const double w = lanczos3((double(i) + 0.5 - centre) / scale);
      taps.weights.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (double& w : taps.weights) w /= sum;
    all[o] = std::move(taps);
  }
  return all;
}

LanczosScaler::LanczosScaler(std::size_t in_width, std::size_t in_height, std::size_t channels, std::size_t out_width,
                             std::size_t out_height)
    : channels_(channels),
      out_width_(out_width),
      out_height_(out_height),
      in_height_(in_height),
      horizontal_(taps_for(in_width, out_width)),
      vertical_(taps_for(in_height, out_height)),
      row_(out_width * channels),
      out_(out_width * out_height * channels) {
  assert(channels >= 1 && channels <= 4);
}

void LanczosScaler::add_row(const std::uint8_t* row, std::size_t pixel_stride) { add(row, pixel_stride); }
void LanczosScaler::add_row(const std::uint16_t* row, std::size_t pixel_stride) { add(row, pixel_stride); }

namespace {

// One row through the horizontal taps; the channel count is fixed at compile
// time, so the innermost loop unrolls: it is most of an icon's scaling time.
template <std::size_t Channels, class Sample, class Taps>
void filter_row(const std::vector<Taps>& taps_of, const Sample* row, std::size_t pixel_stride, double* out) {
  for (const Taps& taps : taps_of) {
    const Sample* p = row + taps.first * pixel_stride;
    double acc[Channels] = {};
    for (double w : taps.weights) {
      for (std::size_t c = 0; c < Channels; ++c) acc[c] += w * double(p[c]);
      p += pixel_stride;
    }
    out = std::copy(acc, acc + Channels, out);
  }
}

}  // namespace

template <class Sample>
void LanczosScaler::add(const Sample* row, std::size_t pixel_stride) {
  if (next_row_ >= in_height_) return;
  const std::size_t y_in = next_row_++;
  const std::size_t ch = channels_;

  switch (ch) {
    case 1: filter_row<1>(horizontal_, row, pixel_stride, row_.data()); break;
    case 2: filter_row<2>(horizontal_, row, pixel_stride, row_.data()); break;
    case 3: filter_row<3>(horizontal_, row, pixel_stride, row_.data()); break;
    default: filter_row<4>(horizontal_, row, pixel_stride, row_.data()); break;
  }

  // The output rows whose taps cover this input row take their share of it.
  // Both ends of the taps grow with the output row, so the rows that take
  // input form a window that slides down.
  while (first_open_ < out_height_ && vertical_[first_open_].first + vertical_[first_open_].weights.size() <= y_in)
    ++first_open_;
  for (std::size_t y = first_open_; y < out_height_ && vertical_[y].first <= y_in; ++y) {
    const std::size_t k = y_in - vertical_[y].first;
    if (k >= vertical_[y].weights.size()) continue;
    const double w = vertical_[y].weights[k];
    double* out = out_.data() + y * out_width_ * ch;
    for (std::size_t i = 0; i < out_width_ * ch; ++i) out[i] += w * row_[i];
  }
}

}  // namespace hub

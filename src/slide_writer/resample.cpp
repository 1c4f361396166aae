/*
 * Places an image in a frame by working backwards from output pixels, blending the four input
 * pixels around each mapped-back point. resample_bilinear only sets up the stage; the pixels are
 * computed when libvips calls generate for a piece of the output. generate finds the input
 * rectangle that piece needs, has libvips prepare it, and hands each row to place_row, which steps
 * through the input in fixed point. The Placement these calls share is not changed after setup.
 */
#include "slide_writer/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace halvo::slide_writer {

namespace {

constexpr int white = 255;
// Bilinear weights in fixed point: 8 fractional bits each, 16 for their product.
constexpr int weight_bits = 8;
constexpr int weight_one = 1 << weight_bits;
constexpr int rounding = 1 << (2 * weight_bits - 1);

struct Placement {
  Matrix to_input;
  int width;   // of the input
  int height;
  int bands;
};

// The input rectangle a bilinear sample anywhere in `output` may read: the bounding box of the
// output rectangle's corners mapped back, widened by the second sample of each pair, and clipped
// to the input.
VipsRect input_needed(const Placement& placement, const VipsRect& output) {
  const Matrix& m = placement.to_input;
  double low_u = HUGE_VAL;
  double low_v = HUGE_VAL;
  double high_u = -HUGE_VAL;
  double high_v = -HUGE_VAL;
  // An affine map turns a rectangle into a parallelogram, so its extremes lie at the corners and
  // four points are enough.
  for (const int x : {output.left, output.left + output.width - 1}) {
    for (const int y : {output.top, output.top + output.height - 1}) {
      const double u = m.a * x + m.b * y + m.c;
      const double v = m.d * x + m.e * y + m.f;
      low_u = std::min(low_u, u);
      high_u = std::max(high_u, u);
      low_v = std::min(low_v, v);
      high_v = std::max(high_v, v);
    }
  }
  // Clamped first: a far map must not overflow the int rectangle.
  const auto clamp = [](double value, int high) {
    return static_cast<int>(std::clamp(value, -2.0, static_cast<double>(high) + 2.0));
  };
  VipsRect needed{clamp(std::floor(low_u), placement.width),
                  clamp(std::floor(low_v), placement.height), 0, 0};
  // The last pair starts at floor(high_u) and ends one further, so the exclusive end is
  // floor(high_u) + 2: with left 4 and high_u 9.3 the width is 7, columns 4 to 10.
  needed.width = clamp(std::floor(high_u), placement.width) + 2 - needed.left;
  needed.height = clamp(std::floor(high_v), placement.height) + 2 - needed.top;
  const VipsRect image{0, 0, placement.width, placement.height};
  vips_rect_intersectrect(&needed, &image, &needed);
  return needed;
}

// Positions in fixed point, 16 fractional bits: a row of a tile (128 pixels, at most a few
// thousand) accumulates well under a thousandth of a pixel of rounding.
constexpr int position_bits = 16;
constexpr double position_one = 1 << position_bits;

std::int64_t fixed(double value) { return std::llround(value * position_one); }

// Fills count pixels of one output row, with u and v the fixed-point input position of the first.
// The band count is a template argument so that the inner loops have a fixed length.
template <int bands>
void place_row(VipsPel* target, int count, std::int64_t u, std::int64_t v, std::int64_t step_u,
               std::int64_t step_v, const VipsPel* origin, std::ptrdiff_t line_skip,
               const VipsRect& needed, const Placement& placement) {
  const int right = needed.left + needed.width;
  const int bottom = needed.top + needed.height;
  // A sample of the input, white beyond it: (x, y) in input coordinates.
  const auto sample = [&](int x, int y, int band) -> int {
    if (x < needed.left || y < needed.top || x >= right || y >= bottom) {
      return white;
    }
    return origin[(y - needed.top) * line_skip + (x - needed.left) * bands + band];
  };
  for (int column = 0; column < count; ++column, target += bands, u += step_u, v += step_v) {
    const auto x0 = static_cast<int>(u >> position_bits);
    const auto y0 = static_cast<int>(v >> position_bits);
    // At x0 = -1 or width - 1 one column of the pair is still in the input, so the edge blends
    // into white; only beyond that are all four samples white.
    if (x0 < -1 || y0 < -1 || x0 >= placement.width || y0 >= placement.height) {
      for (int band = 0; band < bands; ++band) {
        target[band] = white;
      }
      continue;
    }
    constexpr int to_weight = position_bits - weight_bits;
    // The top 8 fractional bits are the weight: u = 147456 is 2.25, so x0 is 2 and wx is 64, a
    // quarter of 256. Negative positions round down too: -0.5 gives x0 = -1 and wx = 128.
    const auto wx = static_cast<int>((u >> to_weight) & (weight_one - 1));
    const auto wy = static_cast<int>((v >> to_weight) & (weight_one - 1));
    // The four weights add up to 65536, so four equal samples give back their own value after the
    // shift.
    const int w00 = (weight_one - wx) * (weight_one - wy);
    const int w10 = wx * (weight_one - wy);
    const int w01 = (weight_one - wx) * wy;
    const int w11 = wx * wy;
    if (x0 >= needed.left && y0 >= needed.top && x0 + 1 < right && y0 + 1 < bottom) {
      // Inside: the four samples straight from the region.
      const VipsPel* p00 = origin + (y0 - needed.top) * line_skip + (x0 - needed.left) * bands;
      const VipsPel* p01 = p00 + line_skip;
      for (int band = 0; band < bands; ++band) {
        target[band] = static_cast<VipsPel>((w00 * p00[band] + w10 * p00[bands + band] +
                                             w01 * p01[band] + w11 * p01[bands + band] +
                                             rounding) >>
                                            (2 * weight_bits));
      }
      continue;
    }
    for (int band = 0; band < bands; ++band) {
      target[band] = static_cast<VipsPel>(
          (w00 * sample(x0, y0, band) + w10 * sample(x0 + 1, y0, band) +
           w01 * sample(x0, y0 + 1, band) + w11 * sample(x0 + 1, y0 + 1, band) + rounding) >>
          (2 * weight_bits));
    }
  }
}

int generate(VipsRegion* out, void* sequence, void* /*in*/, void* user, gboolean* /*stop*/) {
  auto* in = static_cast<VipsRegion*>(sequence);
  const auto& placement = *static_cast<const Placement*>(user);
  const VipsRect& area = out->valid;
  const VipsRect needed = input_needed(placement, area);
  // No input pixel shows in this piece, so it is filled with white and no input is asked for.
  if (vips_rect_isempty(&needed)) {
    for (int y = 0; y < area.height; ++y) {
      std::fill_n(VIPS_REGION_ADDR(out, area.left, area.top + y),
                  static_cast<std::size_t>(area.width) * placement.bands, white);
    }
    return 0;
  }
  if (vips_region_prepare(in, &needed) != 0) {
    return -1;
  }
  // Read only after the prepare call, which may point the region at other memory with another line
  // skip.
  const VipsPel* origin = VIPS_REGION_ADDR(in, needed.left, needed.top);
  const auto line_skip = static_cast<std::ptrdiff_t>(VIPS_REGION_LSKIP(in));
  const Matrix& m = placement.to_input;
  const std::int64_t step_u = fixed(m.a);
  const std::int64_t step_v = fixed(m.d);
  for (int row = 0; row < area.height; ++row) {
    const int y = area.top + row;
    // Each row starts afresh from the doubles, so the rounding of the steps adds up along one row
    // and not down the tile.
    const std::int64_t u = fixed(m.a * area.left + m.b * y + m.c);
    const std::int64_t v = fixed(m.d * area.left + m.e * y + m.f);
    VipsPel* target = VIPS_REGION_ADDR(out, area.left, y);
    if (placement.bands == 3) {
      place_row<3>(target, area.width, u, v, step_u, step_v, origin, line_skip, needed,
                   placement);
    } else {
      place_row<1>(target, area.width, u, v, step_u, step_v, origin, line_skip, needed,
                   placement);
    }
  }
  return 0;
}

}  // namespace

int resample_bilinear(VipsImage* in, VipsImage** out, const Matrix& to_input, Size frame) {
  // place_row takes each byte as one sample, and generate treats anything but three bands as one,
  // so other layouts must stop here.
  if (in->BandFmt != VIPS_FORMAT_UCHAR || in->Coding != VIPS_CODING_NONE ||
      (in->Bands != 1 && in->Bands != 3)) {
    vips_error("halvo_slide_writer", "%s", "bilinear placement needs 8-bit gray or RGB");
    return -1;
  }
  VipsImage* placed = vips_image_new();
  if (vips_image_pipelinev(placed, VIPS_DEMAND_STYLE_SMALLTILE, in, nullptr) != 0) {
    g_object_unref(placed);
    return -1;
  }
  // The pipeline call copied the input's header, size included, so the frame's size has to be set
  // after it.
  placed->Xsize = static_cast<int>(frame.width);
  placed->Ysize = static_cast<int>(frame.height);
  // Freed with `placed`, and `in` kept alive as long.
  auto* placement = static_cast<Placement*>(vips_malloc(VIPS_OBJECT(placed), sizeof(Placement)));
  *placement = Placement{to_input, in->Xsize, in->Ysize, in->Bands};
  // vips_object_local hands one reference over to placed; this one is added for that, and the
  // caller keeps its own.
  g_object_ref(in);
  vips_object_local(placed, in);
  if (vips_image_generate(placed, vips_start_one, generate, vips_stop_one, in, placement) != 0) {
    g_object_unref(placed);
    return -1;
  }
  *out = placed;
  return 0;
}

}  // namespace halvo::slide_writer

#pragma once

#include <vips/vips.h>

#include "slide_writer/placement.hpp"

// A libvips pipeline stage that places an 8-bit image by any affine map, with bilinear
// interpolation on white.
namespace halvo::slide_writer {

// `out` (frame.width x frame.height, the bands of `in`) takes at output pixel (X, Y) the
// bilinear interpolation of `in` at the index-space point to_input(X, Y): pixel (i, j) of `in`
// sits at (i, j), and beyond `in` every sample is white (255). `in` must be 8-bit gray or RGB;
// `out` holds a reference to it. Computed tile by tile, as the pipeline asks: each output tile
// reads only the input rectangle around its own inverse image. Returns 0, or -1 with libvips's
// error set.
//
// libvips's own affine transform does the same, but on a turned slide it took about twice the
// time of a plain copy, its turned path costing several times its translation's per pixel
// (docs/performance.md, "Aligned slides").
int resample_bilinear(VipsImage* in, VipsImage** out, const Matrix& to_input, Size frame);

}  // namespace halvo::slide_writer

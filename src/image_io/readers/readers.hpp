/*
 * Declares one decoding function per image format, all sharing the ReaderFunction signature, so a
 * caller can hold any of them as a pointer and handle the result alike.
 */
#pragma once

#include <cstdint>
#include <span>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"
#include "image_io/limits.hpp"

namespace halvo::image_io {

// Every codec adapter has this shape: the whole file's bytes in, a decoded image or an error out.
// Errors are decoding errors naming the format (with the library's reason) or memory-limit
// errors; the caller adds the path.
using ReaderFunction = failure::Result<DecodedImage> (*)(std::span<const std::uint8_t> file_bytes,
                                                         const Limits& limits);

[[nodiscard]] failure::Result<DecodedImage> read_png(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_jpeg(std::span<const std::uint8_t> file_bytes,
                                                      const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_gif(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_webp(std::span<const std::uint8_t> file_bytes,
                                                      const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_pnm(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_tiff(std::span<const std::uint8_t> file_bytes,
                                                      const Limits& limits);
// No signature is checked, so other data is turned away only by its image type, depths, limits or
// length. Indices count from the map's first entry: with a first entry of 16, index 20 picks entry
// 4.
[[nodiscard]] failure::Result<DecodedImage> read_tga(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_dds(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_bmp(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_ico(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
// Before allocating the image, the bytes left are compared with the fewest the scanlines could
// take: a width of 1000 needs 8 runs per component, so at least 4 + 4 × 8 × 2 = 68 bytes a row.
[[nodiscard]] failure::Result<DecodedImage> read_radiance_hdr(
    std::span<const std::uint8_t> file_bytes, const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_exr(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);
[[nodiscard]] failure::Result<DecodedImage> read_farbfeld(std::span<const std::uint8_t> file_bytes,
                                                          const Limits& limits);
// The limits and the chunk walk come before qoi_decode, which allocates its own buffer; that
// buffer is copied into the image, so both exist at once. A cheap bound precedes the walk: 100 ×
// 100 pixels need at least 162 chunk bytes at 62 pixels each.
[[nodiscard]] failure::Result<DecodedImage> read_qoi(std::span<const std::uint8_t> file_bytes,
                                                     const Limits& limits);

}  // namespace halvo::image_io

/*
 * Turns a gray picture into the bytes of a complete image file, with one writer function per
 * format family. sample_file checks the picture size, wraps the pixels in a Picture and picks the
 * writer from the lower-cased extension. Some writers call a codec library and copy its output,
 * the TIFF and EXR writers go through a temporary file, and the rest lay out headers and pixels
 * with ByteBuilder. Library failures are turned into exceptions by require, so a returned vector
 * holds a finished file.
 */
#include "support/format_samples.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <gif_lib.h>
#include <half.h>
#include <jpeglib.h>
#include <qoi.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/byte_builder.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The picture handed to one writer.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A view, not a copy: the caller's pixels must outlive the Picture. It holds width × height
  // bytes, which sample_file checks before any writer runs.
  std::span<const std::uint8_t> gray;

  // Does no bounds check; x must be below width and y below height.
  [[nodiscard]] std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
    return gray[std::size_t{y} * width + x];
  }
  // Repeats each gray value three times, for writers that need colour samples; equal channels keep
  // the picture gray.
  [[nodiscard]] Bytes rgb() const {
    Bytes samples;
    samples.reserve(gray.size() * 3);
    for (const std::uint8_t value : gray) {
      samples.insert(samples.end(), {value, value, value});
    }
    return samples;
  }
};

void require(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(std::string("format sample: ") + what);
  }
}

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Bytes png_sample(const Picture& p) {
  const Bytes samples(p.gray.begin(), p.gray.end());
  return bytes_of(encode_png({p.width, p.height, 0, 8}, samples));
}

// A gray JPEG at quality 100: its quantisation step of 1 keeps a uniform picture exact.
Bytes jpeg_sample(const Picture& p) {
  return encode_jpeg({p.width, p.height, JCS_GRAYSCALE, JCS_GRAYSCALE, 100, false, false},
                     Bytes(p.gray.begin(), p.gray.end()));
}

// The write callback giflib calls for each piece of output. UserData is the vector pointer given
// to EGifOpen, and returning the full count tells giflib that the write succeeded.
int append_gif_bytes(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

// One frame covering the screen; palette entry i is gray i, so the indices are the gray values.
Bytes gif_sample(const Picture& p) {
  // Must stay alive and in place until EGifCloseFile, because the callback appends to it through a
  // raw pointer.
  Bytes bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, append_gif_bytes, &error);
  require(gif != nullptr, "EGifOpen");
  std::array<GifColorType, 256> colours{};
  for (int i = 0; i < 256; ++i) {
    const auto value = static_cast<GifByteType>(i);
    colours[static_cast<std::size_t>(i)] = {value, value, value};
  }
  // giflib makes its own copy of the palette in EGifPutScreenDesc, so this one remains ours to
  // free, on the error path too.
  std::unique_ptr<ColorMapObject, decltype(&GifFreeMapObject)> map(
      GifMakeMapObject(256, colours.data()), &GifFreeMapObject);
  const int width = static_cast<int>(p.width);
  const int height = static_cast<int>(p.height);
  // The screen descriptor has to come before the image descriptor. The null map in the second call
  // means the frame has no local palette and uses the global one.
  bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map.get()) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
  for (std::uint32_t y = 0; ok && y < p.height; ++y) {
    // EGifPutLine takes a mutable pointer, so each row is copied rather than handing over the
    // caller's const pixels.
    std::vector<GifPixelType> line(p.gray.begin() + static_cast<std::ptrdiff_t>(y * p.width),
                                   p.gray.begin() + static_cast<std::ptrdiff_t>((y + 1) * p.width));
    ok = EGifPutLine(gif, line.data(), width) == GIF_OK;
  }
  // The close stands first in the condition so that it runs even after a failed line. It also
  // writes the GIF trailer, so the bytes are complete only after it.
  require(EGifCloseFile(gif, &error) == GIF_OK && ok, "giflib");
  return bytes;
}

Bytes webp_sample(const Picture& p) {
  const Bytes rgb = p.rgb();
  std::uint8_t* out = nullptr;
  // The fourth argument is the stride in bytes, three per pixel with no padding. The encoder
  // returns 0 on failure, and otherwise allocates the buffer that WebPFree must release.
  const std::size_t size =
      WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                            static_cast<int>(p.width * 3), &out);
  require(size > 0, "WebPEncodeLosslessRGB");
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Expects a lower-case extension. Whatever is not pgm, ppm or pam falls through to the PBM branch,
// so the caller must filter out other names.
Bytes pnm_sample(std::string_view extension, const Picture& p) {
  const std::string size = std::to_string(p.width) + " " + std::to_string(p.height);
  ByteBuilder file;
  if (extension == "pgm") {
    return file.text("P5\n" + size + "\n255\n").bytes(p.gray);
  }
  if (extension == "ppm") {
    return file.text("P6\n" + size + "\n255\n").bytes(p.rgb());
  }
  if (extension == "pam") {
    return file
        .text("P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
              "\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n")
        .bytes(p.gray);
  }
  // PBM: a set bit is ink (black); rows padded to whole bytes.
  file.text("P4\n" + size + "\n");
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; x += 8) {
      std::uint32_t bits = 0;
      for (std::uint32_t i = 0; i < 8; ++i) {
        // The leftmost pixel goes to the highest bit, and positions past the row's end stay 0. A
        // row of 0, 255, 0 gives 1010 0000, or 0xA0.
        const bool ink = x + i < p.width && p.at(x + i, y) < 128;
        bits |= (ink ? 0x80U : 0U) >> i;
      }
      file.u8(bits);
    }
  }
  return file;
}

// 8-bit RGB, contiguous, in strips of four rows, written by libtiff to a temporary file.
Bytes tiff_sample(const Picture& p) {
  const TempDir dir;
  const std::string path = (dir / "sample.tif").string();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  require(tiff != nullptr, "TIFFOpen");
  constexpr std::uint32_t rows_per_strip = 4;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  // Not const, because TIFFWriteEncodedStrip takes a mutable pointer.
  Bytes rgb = p.rgb();
  const std::size_t stride = std::size_t{p.width} * 3;
  bool ok = true;
  for (std::uint32_t row = 0; ok && row < p.height; row += rows_per_strip) {
    // The last strip may be shorter: a height of 10 is written as strips of 4, 4 and 2 rows.
    const std::uint32_t rows = std::min(rows_per_strip, p.height - row);
    ok = TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, row, 0), rgb.data() + row * stride,
                               static_cast<tmsize_t>(rows * stride)) >= 0;
  }
  // Closing writes out the TIFF directory, so it must happen before the file is read back. It also
  // precedes the check, so that a failed write still releases the handle.
  TIFFClose(tiff);
  require(ok, "TIFFWriteEncodedStrip");
  return bytes_of(read_file(path));
}

// 8-bit gray (image type 3), top row first.
Bytes tga_sample(const Picture& p) {
  constexpr std::uint32_t gray_image = 3;
  constexpr std::uint32_t top_down = 0x20;
  ByteBuilder file;
  // No identification field and no colour map, so the five bytes of the colour map specification
  // are zero.
  file.u8(0).u8(0).u8(gray_image).u16_le(0).u16_le(0).u8(0);
  // Origin, size, bits per pixel and descriptor complete the 18-byte header. Without the top_down
  // bit a reader would take the first row as the bottom one.
  file.u16_le(0).u16_le(0).u16_le(p.width).u16_le(p.height).u8(8).u8(top_down);
  return file.bytes(p.gray);
}

// Uncompressed 24-bit pixels through channel masks.
Bytes dds_sample(const Picture& p) {
  constexpr std::uint32_t caps_height_width_pixel_format = 0x1007;
  constexpr std::uint32_t caps_texture = 0x1000;
  constexpr std::uint32_t has_rgb = 0x40;
  ByteBuilder file;
  // The header size of 124 leaves out the four magic bytes, so pixels start at byte 128.
  file.text("DDS ").u32_le(124).u32_le(caps_height_width_pixel_format);
  // DDS stores height before width. The row pitch, depth and mipmap count follow.
  file.u32_le(p.height).u32_le(p.width).u32_le(p.width * 3).u32_le(0).u32_le(1);
  file.repeat(0, 11 * 4);
  // The 32-byte pixel format block: its size, the RGB flag, no four-character code, 24 bits per
  // pixel, then the red, green, blue and alpha masks.
  file.u32_le(32).u32_le(has_rgb).u32_le(0).u32_le(24);
  file.u32_le(0xFF0000).u32_le(0x00FF00).u32_le(0x0000FF).u32_le(0);
  file.u32_le(caps_texture).u32_le(0).u32_le(0).u32_le(0).u32_le(0);
  for (const std::uint8_t value : p.gray) {
    file.u8(value).u8(value).u8(value);  // blue, green, red by the masks
  }
  return file;
}

// 24-bit rows, bottom row first, each padded to a multiple of 4 bytes.
Bytes bmp_sample(const Picture& p) {
  // Rounds up to a multiple of 4: a width of 5 needs 15 bytes and gets 16, so one padding byte
  // ends each row.
  const std::uint32_t row_bytes = (p.width * 3 + 3) / 4 * 4;
  const std::uint32_t pixel_bytes = row_bytes * p.height;
  constexpr std::uint32_t offset = 14 + 40;
  ByteBuilder file;
  file.text("BM").u32_le(offset + pixel_bytes).u32_le(0).u32_le(offset);
  // A positive height in the 40-byte info header is what marks the rows as stored bottom first.
  file.u32_le(40).u32_le(p.width).u32_le(p.height).u16_le(1).u16_le(24).u32_le(0);
  file.u32_le(pixel_bytes).u32_le(2835).u32_le(2835).u32_le(0).u32_le(0);
  for (std::uint32_t i = 0; i < p.height; ++i) {
    // i counts rows in file order, so i = 0 picks the picture's last row. With height 0 the loop
    // does not run and the subtraction cannot wrap.
    const std::uint32_t y = p.height - 1 - i;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      file.u8(p.at(x, y)).u8(p.at(x, y)).u8(p.at(x, y));
    }
    file.repeat(0, row_bytes - p.width * 3);
  }
  return file;
}

// One 32-bit bitmap entry (opaque BGRA rows bottom first, then an AND mask of zeros).
Bytes ico_sample(const Picture& p) {
  // One mask bit per pixel, padded to 32 bits: a width of 5 takes 4 bytes a row, a width of 33
  // takes 8.
  const std::uint32_t mask_row_bytes = (p.width + 31) / 32 * 4;
  ByteBuilder entry;
  // The height is doubled because an icon's bitmap header counts the colour rows and the mask rows
  // together.
  entry.u32_le(40).u32_le(p.width).u32_le(p.height * 2).u16_le(1).u16_le(32).u32_le(0);
  entry.u32_le(0).u32_le(0).u32_le(0).u32_le(0).u32_le(0);
  for (std::uint32_t i = 0; i < p.height; ++i) {
    const std::uint32_t y = p.height - 1 - i;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      entry.u8(p.at(x, y)).u8(p.at(x, y)).u8(p.at(x, y)).u8(255);
    }
  }
  entry.repeat(0, std::size_t{mask_row_bytes} * p.height);
  constexpr std::uint32_t directory_end = 6 + 16;
  ByteBuilder file;
  file.u16_le(0).u16_le(1).u16_le(1);
  // The directory has one byte for each dimension, and 0 stands for 256. The true size is in the
  // bitmap header as well.
  file.u8(p.width >= 256 ? 0 : p.width).u8(p.height >= 256 ? 0 : p.height).u8(0).u8(0);
  // The directory needs the entry's byte count, which is why the entry is built first. Its data
  // begins at byte 22, right after the directory.
  file.u16_le(1).u16_le(32).u32_le(static_cast<std::uint32_t>(entry.size())).u32_le(directory_end);
  return file.bytes(entry.data());
}

// gray / 255 as RGBE: mantissa m and exponent e stand for m × 2^(e − 136). The mantissa is
// rounded to 8 bits, within half a step of gray / 255; since gray / 255 ≤ 1, half a step is at
// most 1 / 512, less than half a gray level, so the value converts back to `gray`.
std::array<std::uint8_t, 4> rgbe_of(std::uint8_t gray) {
  if (gray == 0) {
    return {0, 0, 0, 0};
  }
  int exponent = 0;
  // Gray 255 gives 0.5 and exponent 1, stored as mantissa 128 and exponent byte 129: 128 × 2^(129
  // − 136) = 1. Gray 128 gives mantissa 129 and exponent byte 128, and 129 / 256 × 255 ≈ 128.5
  // falls just below the half, so it rounds back to 128.
  const double fraction = std::frexp(gray / 255.0, &exponent);  // in [0.5, 1)
  long mantissa = std::lround(fraction * 256.0);
  // A mantissa rounded up to 256 would not fit in a byte; halving it and raising the exponent
  // keeps the same value.
  if (mantissa == 256) {
    mantissa = 128;
    ++exponent;
  }
  const auto m = static_cast<std::uint8_t>(mantissa);
  return {m, m, m, static_cast<std::uint8_t>(exponent + 128)};
}

// Flat scanlines: a normalised mantissa is never 2, so no scanline reads as run-length encoded.
Bytes hdr_sample(const Picture& p) {
  ByteBuilder file;
  // The empty line ends the text header; the resolution line must follow it directly.
  file.text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n");
  // -Y before +X means rows from top to bottom, each from left to right.
  file.text("-Y " + std::to_string(p.height) + " +X " + std::to_string(p.width) + "\n");
  for (const std::uint8_t value : p.gray) {
    file.bytes(rgbe_of(value));
  }
  return file;
}

// Half R, G and B: a half keeps gray / 255 to within 2^-12, far less than half a gray level.
Bytes exr_sample(const Picture& p) {
  const TempDir dir;
  const std::string path = (dir / "sample.exr").string();
  // The window's corners are inclusive, hence the − 1 on both axes.
  const Imath::Box2i window(
      Imath::V2i(0, 0), Imath::V2i(static_cast<int>(p.width) - 1, static_cast<int>(p.height) - 1));
  Imf::Header header(window, window);
  header.compression() = Imf::ZIP_COMPRESSION;
  std::vector<half> samples;
  samples.reserve(p.gray.size());
  for (const std::uint8_t value : p.gray) {
    samples.emplace_back(static_cast<float>(value) / 255.0F);
  }
  Imf::FrameBuffer frame;
  for (const char* channel : {"R", "G", "B"}) {
    header.channels().insert(channel, Imf::Channel(Imf::HALF));
    // The three channels read the same sample buffer, which makes the picture gray without
    // tripling the data. The strides step one half per pixel and one row of halves per line.
    frame.insert(channel, Imf::Slice::Make(Imf::HALF, samples.data(), window, sizeof(half),
                                           sizeof(half) * p.width));
  }
  {
    // The inner scope destroys the OutputFile, which finishes and closes the file, before it is
    // read back. The header needs its channels by the time this constructor runs.
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(static_cast<int>(p.height));
  }
  return bytes_of(read_file(path));
}

// 16-bit RGBA, big-endian: gray × 257 converts back to gray exactly.
Bytes farbfeld_sample(const Picture& p) {
  ByteBuilder file;
  file.text("farbfeld").u32_be(p.width).u32_be(p.height);
  for (const std::uint8_t value : p.gray) {
    // Multiplying by 257 repeats the byte in both halves: 0xAB becomes 0xABAB, and 255 becomes
    // 65535.
    const std::uint32_t sample = value * 257U;
    file.u16_be(sample).u16_be(sample).u16_be(sample).u16_be(0xFFFF);
  }
  return file;
}

Bytes qoi_sample(const Picture& p) {
  const Bytes rgb = p.rgb();
  const qoi_desc description{p.width, p.height, 3, QOI_SRGB};
  int size = 0;
  void* encoded = qoi_encode(rgb.data(), &description, &size);
  require(encoded != nullptr, "qoi_encode");
  // The encoded data is copied before the buffer is released; qoi_encode allocates with malloc by
  // default, hence std::free.
  const auto* first = static_cast<const std::uint8_t*>(encoded);
  Bytes bytes(first, first + size);
  std::free(encoded);
  return bytes;
}

// Changes only the ASCII letters A to Z, so the result does not depend on the locale.
std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

}  // namespace

// Built once, on the first call, so the reference stays valid for later callers. The spellings
// jpeg and tiff are accepted by sample_file but not listed here; a new format needs an entry here
// and a branch there.
const std::vector<std::string>& sample_extensions() {
  static const std::vector<std::string> extensions{"png", "jpg", "gif", "webp", "pgm", "ppm",
                                                   "pbm", "pam", "tif", "tga",  "dds", "bmp",
                                                   "ico", "hdr", "exr", "ff",   "qoi"};
  return extensions;
}

std::vector<std::uint8_t> sample_file(std::string_view extension, std::uint32_t width,
                                      std::uint32_t height, std::span<const std::uint8_t> gray) {
  // The writers index and copy by width and height, so a picture of the wrong size must stop here.
  // The product is taken in size_t to avoid a 32-bit wrap.
  require(gray.size() == std::size_t{width} * height, "picture size");
  const Picture picture{width, height, gray};
  const std::string format = lower_case(extension);
  if (format == "png") {
    return png_sample(picture);
  }
  if (format == "jpg" || format == "jpeg") {
    return jpeg_sample(picture);
  }
  if (format == "gif") {
    return gif_sample(picture);
  }
  if (format == "webp") {
    return webp_sample(picture);
  }
  if (format == "pgm" || format == "ppm" || format == "pbm" || format == "pam") {
    // Passes the lower-cased name, since pnm_sample compares exactly and would write "PGM" as a
    // PBM.
    return pnm_sample(format, picture);
  }
  if (format == "tif" || format == "tiff") {
    return tiff_sample(picture);
  }
  if (format == "tga") {
    return tga_sample(picture);
  }
  if (format == "dds") {
    return dds_sample(picture);
  }
  if (format == "bmp") {
    return bmp_sample(picture);
  }
  if (format == "ico") {
    return ico_sample(picture);
  }
  if (format == "hdr") {
    return hdr_sample(picture);
  }
  if (format == "exr") {
    return exr_sample(picture);
  }
  if (format == "ff") {
    return farbfeld_sample(picture);
  }
  if (format == "qoi") {
    return qoi_sample(picture);
  }
  throw std::runtime_error("format sample: unknown extension " + format);
}

std::vector<std::uint8_t> sample_file(std::string_view extension, std::uint32_t width,
                                      std::uint32_t height, std::uint8_t value) {
  const std::vector<std::uint8_t> gray(std::size_t{width} * height, value);
  // The vector converts to a span, which selects the other overload; it stays alive until that
  // call returns.
  return sample_file(extension, width, height, gray);
}

}  // namespace halvo::testing

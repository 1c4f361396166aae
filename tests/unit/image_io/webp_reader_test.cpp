// WebP reading through the public entry. Lossless fixtures come back exactly; lossy ones are
// checked against libwebp's own decode of the same bytes. Animated files are assembled here from
// lossless frames encoded by libwebp, so the frame placement is known.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/decode_check.hpp"
#include "support/png_fixture.hpp"

namespace halvo::testing {
namespace {

using image_io::PixelLayout;

// A pattern with edges and, for RGBA, alpha from 1 to 255 (no fully clear pixel, whose colour a
// lossless encoder may change).
std::vector<std::uint8_t> pattern(int width, int height, int channels) {
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // With the 13 x 7 images used here the largest value is 12 * 20 + 6 = 246, so the ramp never
      // wraps and each column keeps its own level.
      samples.push_back(static_cast<std::uint8_t>(x * 20 + y));
      samples.push_back(static_cast<std::uint8_t>((x + y) % 3 == 0 ? 240 : 15));
      samples.push_back(static_cast<std::uint8_t>(y * 30));
      if (channels == 4) {
        // The remainder is 0 to 254, so adding 1 keeps alpha in 1 to 255.
        samples.push_back(static_cast<std::uint8_t>(1 + (x * 37 + y * 11) % 255));
      }
    }
  }
  return samples;
}

using Encoder = std::size_t (*)(const std::vector<std::uint8_t>& samples, int width, int height,
                                std::uint8_t** out);

// Copies the buffer libwebp allocated into a vector and hands it back through WebPFree. A failed
// encode returns size 0 with a null buffer: the expectation records the failure without stopping,
// and the result is an empty vector.
std::vector<std::uint8_t> encode(Encoder encoder, const std::vector<std::uint8_t>& samples,
                                 int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = encoder(samples, width, height, &out);
  EXPECT_GT(size, 0U);
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

std::size_t lossless_rgb(const std::vector<std::uint8_t>& s, int w, int h, std::uint8_t** out) {
  // The stride is in bytes per row; rows are packed without padding, so it is the width times the
  // channel count, here and in the three encoders below.
  return WebPEncodeLosslessRGB(s.data(), w, h, w * 3, out);
}
std::size_t lossless_rgba(const std::vector<std::uint8_t>& s, int w, int h, std::uint8_t** out) {
  return WebPEncodeLosslessRGBA(s.data(), w, h, w * 4, out);
}
std::size_t lossy_rgb(const std::vector<std::uint8_t>& s, int w, int h, std::uint8_t** out) {
  // 75 is the quality on libwebp's scale of 0 to 100. The loss means the source samples can't
  // serve as the expected result.
  return WebPEncodeRGB(s.data(), w, h, w * 3, 75.0F, out);
}
std::size_t lossy_rgba(const std::vector<std::uint8_t>& s, int w, int h, std::uint8_t** out) {
  return WebPEncodeRGBA(s.data(), w, h, w * 4, 75.0F, out);
}

// libwebp's own decode of the same file.
std::vector<std::uint8_t> library_decode(const std::vector<std::uint8_t>& bytes, int channels) {
  int width = 0;
  int height = 0;
  std::uint8_t* decoded = channels == 4
                              ? WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height)
                              : WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height);
  EXPECT_NE(decoded, nullptr);
  std::vector<std::uint8_t> samples(decoded, decoded + width * height * channels);
  WebPFree(decoded);
  return samples;
}

struct StillCase {
  std::string name;
  Encoder encoder;
  int channels;
  // Chooses what the decoded image is compared with: the source samples when true, libwebp's own
  // decode when false.
  bool lossless;
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const StillCase& c, std::ostream* out) { *out << c.name; }

class WebpStillTest : public ::testing::TestWithParam<StillCase> {};

TEST_P(WebpStillTest, DecodesAtItsChannelCount) {
  const StillCase& c = GetParam();
  constexpr int width = 13;
  constexpr int height = 7;
  const std::vector<std::uint8_t> samples = pattern(width, height, c.channels);
  const std::vector<std::uint8_t> bytes = encode(c.encoder, samples, width, height);

  const image_io::DecodedImage image = decoded_or_fail("still.webp", bytes);

  EXPECT_EQ(image.width, static_cast<std::uint32_t>(width));
  EXPECT_EQ(image.height, static_cast<std::uint32_t>(height));
  // Fatal, because comparing samples of a different channel count would say nothing.
  ASSERT_EQ(image.layout, c.channels == 4 ? PixelLayout::rgba8 : PixelLayout::rgb8);
  const std::vector<std::uint8_t> expected =
      c.lossless ? samples : library_decode(bytes, c.channels);
  const std::span<const std::uint8_t> decoded = image.samples8();
  // The form with both end iterators also fails on a length mismatch, so missing or extra samples
  // don't go unnoticed.
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), expected.begin(), expected.end()));
}

INSTANTIATE_TEST_SUITE_P(Encodings, WebpStillTest,
                         ::testing::Values(StillCase{"LosslessRgb", lossless_rgb, 3, true},
                                           StillCase{"LosslessRgba", lossless_rgba, 4, true},
                                           StillCase{"LossyRgb", lossy_rgb, 3, false},
                                           StillCase{"LossyRgba", lossy_rgba, 4, false}),
                         [](const auto& info) { return info.param.name; });

// ---- animated files, assembled chunk by chunk ----

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    // Lowest byte first, as RIFF stores its numbers: 19999 (0x4E1F) in three bytes becomes 1F 4E
    // 00.
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

std::vector<std::uint8_t> chunk(const char* fourcc, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(fourcc, fourcc + 4);
  put_le(out, static_cast<std::uint32_t>(payload.size()), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  // RIFF chunks start at even offsets, so an odd payload gets one zero byte after it. The size
  // field written above leaves that byte out: a payload of 7 bytes says 7 and takes 8.
  if (payload.size() % 2 != 0) {
    out.push_back(0);
  }
  return out;
}

std::vector<std::uint8_t> riff(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> body = {'W', 'E', 'B', 'P'};
  for (const auto& c : chunks) {
    body.insert(body.end(), c.begin(), c.end());
  }
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
  // The size counts "WEBP" and the chunks but not the eight bytes of "RIFF" and the size field
  // itself.
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

constexpr std::uint8_t flag_animation = 0x02;
constexpr std::uint8_t flag_alpha = 0x10;
constexpr std::uint8_t frame_no_blend = 0x02;
// "RIFF", the four size bytes and "WEBP"; the first chunk of a file starts right behind them.
constexpr std::size_t riff_header_size = 12;

std::vector<std::uint8_t> vp8x(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> payload = {flags, 0, 0, 0};
  // Canvas sides are stored minus one in 24 bits, so a width of 6 is written as 5 and a side of 0
  // can't be expressed.
  put_le(payload, width - 1, 3);
  put_le(payload, height - 1, 3);
  return chunk("VP8X", payload);
}

// One frame at (x, y) (even), its bitstream taken from a lossless still file of `rgba` pixels.
std::vector<std::uint8_t> anmf(std::uint32_t x, std::uint32_t y, int width, int height,
                               const std::vector<std::uint8_t>& rgba) {
  const std::vector<std::uint8_t> still = encode(lossless_rgba, rgba, width, height);
  std::vector<std::uint8_t> payload;
  // The format stores offsets halved: 2 is written as 1, and an odd offset would silently lose its
  // last bit.
  put_le(payload, x / 2, 3);
  put_le(payload, y / 2, 3);
  put_le(payload, static_cast<std::uint32_t>(width - 1), 3);
  put_le(payload, static_cast<std::uint32_t>(height - 1), 3);
  put_le(payload, 100, 3);  // duration in milliseconds
  // Without blending the frame's samples replace those of the canvas, so a half-clear pixel keeps
  // its exact colour and alpha.
  payload.push_back(frame_no_blend);
  // Drops the still file's RIFF header but keeps the bitstream chunk with its own name, size and
  // padding, since a frame nests whole chunks.
  payload.insert(payload.end(), still.begin() + riff_header_size, still.end());
  return chunk("ANMF", payload);
}

std::vector<std::uint8_t> animation(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                    std::vector<std::vector<std::uint8_t>> frames) {
  // The order matters: the VP8X header comes first, then ANIM, then the frames. ANIM's six zero
  // bytes are a clear background colour and a loop count of 0, which means endless.
  std::vector<std::vector<std::uint8_t>> chunks = {
      vp8x(flag_animation | flag_alpha, canvas_width, canvas_height),
      chunk("ANIM", {0, 0, 0, 0, 0, 0})};
  chunks.insert(chunks.end(), frames.begin(), frames.end());
  return riff(chunks);
}

std::vector<std::uint8_t> uniform(int pixels, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> samples;
  for (int i = 0; i < pixels; ++i) {
    samples.insert(samples.end(), rgba.begin(), rgba.end());
  }
  return samples;
}

TEST(WebpReader, AnimationGivesItsFirstFrameOnTheCanvas) {
  // A 2 x 2 frame at (2, 2) of a 6 x 4 canvas, then a frame covering everything.
  const std::vector<std::uint8_t> first = {10, 20, 30, 255, 40,  50,  60,  255,
                                           70, 80, 90, 255, 100, 110, 120, 200};
  const std::vector<std::uint8_t> bytes =
      animation(6, 4, {anmf(2, 2, 2, 2, first), anmf(0, 0, 6, 4, uniform(24, {9, 9, 9, 255}))});

  const image_io::DecodedImage image = decoded_or_fail("moving.WEBP", bytes);

  ASSERT_EQ(image.layout, PixelLayout::rgba8);
  ASSERT_EQ(image.width, 6U);
  ASSERT_EQ(image.height, 4U);
  const std::span<const std::uint8_t> samples = image.samples8();
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      // No upper bound on y is needed, as the frame reaches the bottom of the canvas: 2 + 2 = 4.
      const bool inside = x >= 2 && x < 4 && y >= 2;
      const std::size_t at = (y * 6 + x) * 4;
      // Wraps around for pixels left of or above the frame, so it is used only when `inside`
      // holds. Pixel (3, 2) has `at` = 60 and `in_frame` = 4, the frame's second pixel 40, 50, 60,
      // 255.
      const std::size_t in_frame = ((y - 2) * 2 + (x - 2)) * 4;
      for (std::size_t c = 0; c < 4; ++c) {
        // Outside the frame the canvas must be clear black; a reader that went on to the second
        // frame would give 9 there.
        EXPECT_EQ(samples[at + c], inside ? first[in_frame + c] : 0)
            << "x " << x << " y " << y << " channel " << c;
      }
    }
  }
}

// The VP8L header after its signature byte: 14 bits width - 1, 14 bits height - 1, ...
std::vector<std::uint8_t> claiming_16384_square(std::vector<std::uint8_t> lossless) {
  // Skips the RIFF header, the chunk's name and size (8 bytes) and the signature byte, giving
  // offset 21.
  constexpr std::size_t size_bits_at = riff_header_size + 8 + 1;
  for (std::size_t i = 0; i < 3; ++i) {
    lossless[size_bits_at + i] = 0xFF;
  }
  // Three full bytes and these four bits set all 28 size bits, so both sides read 16383 + 1. The
  // upper four bits, the alpha hint and version, stay as encoded.
  lossless[size_bits_at + 3] |= 0x0F;
  return lossless;
}

TEST(WebpReader, RefusesBadFilesWithoutPrinting) {
  const std::vector<std::uint8_t> lossless = encode(lossless_rgb, pattern(13, 7, 3), 13, 7);
  const std::vector<std::uint8_t> lossy = encode(lossy_rgb, pattern(13, 7, 3), 13, 7);
  // The cut below falls in the second frame while the first is whole, so having the wanted frame
  // is not enough for a file to be accepted.
  const std::vector<std::uint8_t> animated = animation(
      4, 4, {anmf(0, 0, 4, 4, uniform(16, {1, 2, 3, 255})), anmf(0, 0, 4, 4, uniform(16, {}))});
  // The last two cases expect `memory_limit`, not `decoding`, although neither holds the pixels it
  // claims: the size in the header has to be judged before the missing data is noticed.
  const std::vector<RefusalCase> cases = {
      {"a PNG file", foreign_png(), failure::ErrorKind::decoding},
      {"empty", {}, failure::ErrorKind::decoding},
      {"lossless cut short", truncated(lossless, lossless.size() - 5),
       failure::ErrorKind::decoding},
      {"lossy cut short", truncated(lossy, lossy.size() - 5), failure::ErrorKind::decoding},
      {"animation cut in its last frame", truncated(animated, animated.size() - 5),
       failure::ErrorKind::decoding},
      {"still header claiming 16384 x 16384", claiming_16384_square(lossless),
       failure::ErrorKind::memory_limit},
      {"animation canvas of 20000 x 20000", riff({vp8x(flag_animation | flag_alpha, 20000, 20000)}),
       failure::ErrorKind::memory_limit},
  };
  expect_all_refused("bad.webp", cases, "WebP");
  expect_every_prefix_refused("cut.webp", lossless, "WebP");
  expect_every_prefix_refused("cut.webp", lossy, "WebP");
  expect_every_prefix_refused("cut.webp", animated, "WebP");
}

}  // namespace
}  // namespace halvo::testing

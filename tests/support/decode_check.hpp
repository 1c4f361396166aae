#pragma once

// Helpers for codec reader tests: decode through the public entry while watching standard error,
// since a codec library that prints is a fault of its adapter.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/image_reader.hpp"
#include "support/png_fixture.hpp"

namespace halvo::testing {

struct QuietDecode {
  image_io::ReadResult result;
  std::string standard_error;  // what the decoder printed: expected to stay empty
};

inline QuietDecode decode_quietly(std::string_view file_name, std::span<const std::uint8_t> bytes,
                                  const image_io::Limits& limits = {}) {
  ::testing::internal::CaptureStderr();
  image_io::ReadResult result = image_io::decode_image(file_name, bytes, limits);
  std::string printed = ::testing::internal::GetCapturedStderr();
  return {std::move(result), std::move(printed)};
}

// The decoded image, failing the test (with the error's debug form) when decoding failed.
inline image_io::DecodedImage decoded_or_fail(std::string_view file_name,
                                              std::span<const std::uint8_t> bytes) {
  QuietDecode decoded = decode_quietly(file_name, bytes);
  EXPECT_EQ(decoded.standard_error, "");
  if (!decoded.result) {
    ADD_FAILURE() << decoded.result.error().debug_form();
    return {};
  }
  return std::move(*decoded.result);
}

// Decoding `bytes` fails with `kind` naming `format`, and prints nothing.
inline void expect_refused(std::string_view file_name, std::span<const std::uint8_t> bytes,
                           failure::ErrorKind kind, std::string_view format) {
  const QuietDecode decoded = decode_quietly(file_name, bytes);
  EXPECT_EQ(decoded.standard_error, "");
  ASSERT_FALSE(decoded.result) << "decoded a " << decoded.result->width << " x "
                               << decoded.result->height << " image";
  EXPECT_EQ(decoded.result.error().kind, kind) << decoded.result.error().debug_form();
  EXPECT_EQ(decoded.result.error().format, format);
}

// One file of a reader's table of refusals: what it is, its bytes, the error kind expected.
struct RefusalCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  failure::ErrorKind kind;
};

// Every case is refused with its kind naming `format`, and prints nothing.
inline void expect_all_refused(std::string_view file_name, const std::vector<RefusalCase>& cases,
                               std::string_view format) {
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    expect_refused(file_name, refusal.bytes, refusal.kind, format);
  }
}

// A small valid PNG file: the bytes of another format, which every other reader must refuse.
inline std::vector<std::uint8_t> foreign_png() {
  const std::string png = encode_png({4, 3, 0, 8}, std::vector<std::uint8_t>(12, 7));
  return {png.begin(), png.end()};
}

// Every prefix of a valid file shorter than `complete_length` (default: the whole file) is
// refused as a decoding error naming `format`, without a crash, a read outside the buffer (under a
// memory checker) or a message on standard error.
inline void expect_every_prefix_refused(std::string_view file_name,
                                        const std::vector<std::uint8_t>& bytes,
                                        std::string_view format, std::size_t complete_length = 0) {
  const std::size_t end = complete_length != 0 ? complete_length : bytes.size();
  for (std::size_t length = 0; length < end; ++length) {
    // An exact copy, so that a read past the prefix leaves its own heap block.
    const std::vector<std::uint8_t> prefix(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const QuietDecode decoded = decode_quietly(file_name, prefix);
    EXPECT_EQ(decoded.standard_error, "") << "prefix of " << length << " bytes";
    if (decoded.result) {
      ADD_FAILURE() << "prefix of " << length << " of " << bytes.size() << " bytes decoded";
      continue;
    }
    EXPECT_EQ(decoded.result.error().kind, failure::ErrorKind::decoding)
        << "prefix of " << length << " bytes: " << decoded.result.error().debug_form();
    EXPECT_EQ(decoded.result.error().format, format);
  }
}

// Every single-byte corruption of a valid file (set to 0 or 255, top bit flipped, incremented)
// either decodes or is refused as a decoding or memory-limit error of `format`, and prints
// nothing; none may crash or read outside the file (run under a memory checker to see that). A
// 1 MiB decoding limit keeps corrupted sizes from allocating much.
inline void expect_survives_corruption(std::string_view file_name,
                                       const std::vector<std::uint8_t>& file,
                                       std::string_view format) {
  constexpr image_io::Limits small_limit{.max_decoded_bytes = 1U << 20U};
  for (std::size_t at = 0; at < file.size(); ++at) {
    const std::uint8_t original = file[at];
    for (const std::uint8_t value :
         {std::uint8_t{0}, std::uint8_t{255}, static_cast<std::uint8_t>(original ^ 0x80U),
          static_cast<std::uint8_t>(original + 1)}) {
      std::vector<std::uint8_t> corrupted = file;
      corrupted[at] = value;
      const QuietDecode decoded = decode_quietly(file_name, corrupted, small_limit);
      EXPECT_EQ(decoded.standard_error, "") << "byte " << at << " set to " << +value;
      if (decoded.result) {
        continue;
      }
      const failure::Error& error = decoded.result.error();
      const bool expected_kind = error.kind == failure::ErrorKind::decoding ||
                                 error.kind == failure::ErrorKind::memory_limit;
      if (!expected_kind || error.format != format) {
        ADD_FAILURE() << "byte " << at << " set to " << +value << ": " << error.debug_form();
        return;
      }
    }
  }
}

// The first `length` bytes of `bytes`.
inline std::vector<std::uint8_t> truncated(const std::vector<std::uint8_t>& bytes,
                                           std::size_t length) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)};
}

}  // namespace halvo::testing

#pragma once

// Checks on what a reader delivered: size, layout and every sample, or the error's kind and format.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/image_reader.hpp"

namespace halvo::testing {

template <class Sample>
::testing::AssertionResult has_image(const image_io::ReadResult& result, std::uint32_t width,
                                     std::uint32_t height, image_io::PixelLayout layout,
                                     const std::vector<Sample>& samples) {
  if (!result) {
    return ::testing::AssertionFailure() << "decoding failed: " << result.error().debug_form();
  }
  if (result->width != width || result->height != height || result->layout != layout) {
    return ::testing::AssertionFailure()
           << "got " << result->width << " x " << result->height << " in layout "
           << static_cast<int>(result->layout) << ", expected " << width << " x " << height
           << " in layout " << static_cast<int>(layout);
  }
  const auto* got = std::get_if<std::vector<Sample>>(&result->samples);
  if (got == nullptr) {
    return ::testing::AssertionFailure() << "samples of another depth";
  }
  if (*got != samples) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "samples differ:";
    for (std::size_t i = 0; i < std::max(got->size(), samples.size()); ++i) {
      const std::string mine = i < got->size() ? std::to_string(+(*got)[i]) : "-";
      const std::string wanted = i < samples.size() ? std::to_string(+samples[i]) : "-";
      if (mine != wanted) {
        failure << " [" << i << "] got " << mine << " expected " << wanted << ";";
      }
    }
    return failure;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult fails_with(const image_io::ReadResult& result,
                                             failure::ErrorKind kind, std::string_view format) {
  if (result) {
    return ::testing::AssertionFailure()
           << "decoded a " << result->width << " x " << result->height << " image";
  }
  if (result.error().kind != kind || result.error().format != format) {
    return ::testing::AssertionFailure() << "wrong error: " << result.error().debug_form();
  }
  return ::testing::AssertionSuccess() << result.error().debug_form();
}

// Every proper prefix of a complete file must be refused as a decoding error of `format`.
inline ::testing::AssertionResult every_prefix_refused(std::string_view file_name,
                                                       const std::vector<std::uint8_t>& file,
                                                       std::string_view format) {
  for (std::size_t length = 0; length < file.size(); ++length) {
    const image_io::ReadResult result =
        image_io::decode_image(file_name, std::span(file).first(length));
    if (!fails_with(result, failure::ErrorKind::decoding, format)) {
      return ::testing::AssertionFailure()
             << "prefix of " << length << " of " << file.size()
             << " bytes: " << (result ? std::string("decoded") : result.error().debug_form());
    }
  }
  return ::testing::AssertionSuccess();
}

// Every single-byte corruption of a valid file (set to 0 or 255, top bit flipped, incremented)
// either decodes or is refused as a decoding or memory-limit error of `format`; none may crash
// or read outside the file (run under a memory checker to see that). A 1 MiB decoding limit
// keeps corrupted sizes from allocating much.
inline ::testing::AssertionResult survives_corruption(std::string_view file_name,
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
      const image_io::ReadResult result = image_io::decode_image(file_name, corrupted, small_limit);
      if (!result && !fails_with(result, failure::ErrorKind::decoding, format) &&
          !fails_with(result, failure::ErrorKind::memory_limit, format)) {
        return ::testing::AssertionFailure()
               << "byte " << at << " set to " << +value << ": " << result.error().debug_form();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace halvo::testing

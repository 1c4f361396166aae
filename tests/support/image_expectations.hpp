/*
 * Turns a read result into a gtest assertion result. It checks in turn that decoding succeeded,
 * that size and layout match, that the sample type is the expected one and that the samples are
 * equal; the first check to fail decides the message.
 */
#pragma once

// Checks on what a reader delivered: size, layout and every sample. Refusals are checked by the
// helpers of decode_check.hpp.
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
  // The template argument picks the alternative of the variant. get_if gives null for another one,
  // so a depth mismatch is reported, not thrown.
  const auto* got = std::get_if<std::vector<Sample>>(&result->samples);
  if (got == nullptr) {
    return ::testing::AssertionFailure() << "samples of another depth";
  }
  if (*got != samples) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "samples differ:";
    // Runs to the longer length, so missing and surplus samples are listed too: {1, 2} against {1,
    // 3, 4} reports index 1 as 2 for 3 and index 2 as "-" for 4.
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

}  // namespace halvo::testing

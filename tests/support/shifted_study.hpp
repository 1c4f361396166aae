#pragma once

// A small study whose entries show the reference's tissue moved by known shifts, for tests that
// run the real binaries on it.
#include <cstdint>
#include <vector>

#include "support/png_fixture.hpp"

namespace halvo::testing {

// Dark tissue on a dark background whose grain lines up only at the true shift (the seed of the
// alignment tests' Dark mode cases).
class ShiftedStudy {
 public:
  static constexpr std::uint8_t white = 255;
  static constexpr std::uint32_t extent = 120;
  static constexpr std::uint32_t fix_width = 40;
  static constexpr std::uint32_t fix_height = 30;

  ShiftedStudy() : texture_(tissue_texture(extent, extent, 10)) {
    for (std::uint8_t& value : texture_) {
      value = static_cast<std::uint8_t>(white - value);
    }
  }

  // The reference: the texture's centre.
  [[nodiscard]] std::vector<std::uint8_t> reference() const {
    return cut(fix_width, fix_height, 0, 0);
  }

  // A w × h image whose pixel (i, j) is reference pixel (i + shift_rows, j + shift_cols) of the
  // texture around the reference (same size: it lands back at entry pixel + shift).
  [[nodiscard]] std::vector<std::uint8_t> cut(std::uint32_t w, std::uint32_t h, int shift_rows,
                                              int shift_cols) const {
    const int top = static_cast<int>(extent - fix_height) / 2;
    const int left = static_cast<int>(extent - fix_width) / 2;
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t i = 0; i < h; ++i) {
      for (std::uint32_t j = 0; j < w; ++j) {
        pixels.push_back(
            texture_[static_cast<std::size_t>(top + static_cast<int>(i) + shift_rows) * extent +
                     static_cast<std::size_t>(left + static_cast<int>(j) + shift_cols)]);
      }
    }
    return pixels;
  }

 private:
  std::vector<std::uint8_t> texture_;
};

}  // namespace halvo::testing

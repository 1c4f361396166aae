#pragma once

// A colour channel stored under a bit mask in a little-endian pixel word (BMP bit fields, DDS
// uncompressed pixel formats). The masked bits are shifted down and scaled to 8 bits, rounded, so
// a mask of any width gives 0 to 255; an empty mask gives 0.
#include <bit>
#include <cstdint>

namespace halvo::image_io {

class ChannelMask {
 public:
  constexpr explicit ChannelMask(std::uint32_t mask)
      : mask_(mask),
        shift_(mask == 0 ? 0 : std::countr_zero(mask)),
        largest_(mask == 0 ? 0 : mask >> shift_) {}

  [[nodiscard]] constexpr bool empty() const { return mask_ == 0; }

  [[nodiscard]] constexpr std::uint8_t extract(std::uint32_t pixel) const {
    if (largest_ == 0) {
      return 0;
    }
    constexpr std::uint64_t full = 255;
    const std::uint64_t value = (pixel & mask_) >> shift_;
    return static_cast<std::uint8_t>((value * full + largest_ / 2) / largest_);
  }

 private:
  std::uint32_t mask_;
  int shift_;
  std::uint64_t largest_;
};

}  // namespace halvo::image_io

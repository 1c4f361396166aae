#pragma once

// Bounds-checked reading for the hand-written readers. A ByteCursor walks a span of file bytes;
// a read that would pass the end reads nothing, returns zero (or an empty span) and marks the
// cursor exhausted for good, so a parser may read a whole header and test `exhausted()` once.
// No read ever touches a byte outside the span.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace halvo::image_io {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // True once any read or move has run past the end; every later read then fails too.
  [[nodiscard]] bool exhausted() const { return exhausted_; }
  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

  // The next byte without moving, or nothing at the end.
  [[nodiscard]] std::optional<std::uint8_t> peek() const {
    if (exhausted_ || position_ == bytes_.size()) {
      return std::nullopt;
    }
    return bytes_[position_];
  }

  std::uint8_t u8() { return static_cast<std::uint8_t>(read_unsigned(1, false)); }
  std::uint16_t u16_le() { return static_cast<std::uint16_t>(read_unsigned(2, false)); }
  std::uint16_t u16_be() { return static_cast<std::uint16_t>(read_unsigned(2, true)); }
  std::uint32_t u32_le() { return read_unsigned(4, false); }
  std::uint32_t u32_be() { return read_unsigned(4, true); }
  std::int32_t i32_le() { return static_cast<std::int32_t>(read_unsigned(4, false)); }

  // The next `count` bytes, or an empty span (and the cursor exhausted) when fewer remain.
  std::span<const std::uint8_t> take(std::size_t count) {
    if (!reserve(count)) {
      return {};
    }
    const std::span<const std::uint8_t> run = bytes_.subspan(position_, count);
    position_ += count;
    return run;
  }

  void skip(std::size_t count) { static_cast<void>(take(count)); }

  // Moves to an absolute offset; an offset past the end exhausts the cursor.
  void seek(std::size_t offset) {
    if (exhausted_ || offset > bytes_.size()) {
      exhausted_ = true;
      return;
    }
    position_ = offset;
  }

 private:
  bool reserve(std::size_t count) {
    if (exhausted_ || count > remaining()) {
      exhausted_ = true;
      return false;
    }
    return true;
  }

  std::uint32_t read_unsigned(std::size_t width, bool big_endian) {
    if (!reserve(width)) {
      return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t index = big_endian ? i : width - 1 - i;
      value = (value << 8U) | bytes_[position_ + index];
    }
    position_ += width;
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool exhausted_ = false;
};

// The product of sizes taken from a header, or nothing when it does not fit in 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> checked_product(
    std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (const std::uint64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) {
      return std::nullopt;
    }
  }
  return product;
}

// True when the file has at least `count` bytes left; a count that overflowed never fits.
[[nodiscard]] inline bool fits_in(const std::optional<std::uint64_t>& count,
                                  std::size_t available) {
  return count.has_value() && *count <= available;
}

}  // namespace halvo::image_io

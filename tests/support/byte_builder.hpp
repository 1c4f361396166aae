/*
 * Appends values to one growing byte vector, in call order. The appending calls return the builder
 * itself, so a file header can be written as a chain, and the finished bytes are then read by
 * reference or copied out through the conversion to a vector.
 */
#pragma once

// Lays out the bytes of a hand-made image file: integers of either byte order, text and runs.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace halvo::testing {

class ByteBuilder {
 public:
  // Keeps only the low 8 bits: 0x1FF is stored as 0xFF.
  ByteBuilder& u8(std::uint32_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  ByteBuilder& u16_le(std::uint32_t value) { return little(value, 2); }
  ByteBuilder& u16_be(std::uint32_t value) { return big(value, 2); }
  ByteBuilder& u32_le(std::uint32_t value) { return little(value, 4); }
  ByteBuilder& u32_be(std::uint32_t value) { return big(value, 4); }
  ByteBuilder& i32_le(std::int32_t value) { return little(static_cast<std::uint32_t>(value), 4); }
  ByteBuilder& text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  ByteBuilder& bytes(std::initializer_list<std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
  }
  // The span must not view this builder's own bytes, since growing the vector may move them during
  // the insert.
  ByteBuilder& bytes(std::span<const std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
  }
  ByteBuilder& repeat(std::uint8_t value, std::size_t count) {
    bytes_.insert(bytes_.end(), count, value);
    return *this;
  }

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  // The reference lasts only as long as the builder, so do not keep it from a temporary chain.
  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return bytes_; }
  // Allows `std::vector<std::uint8_t> file = ByteBuilder().u8(1).text("x");`
  operator std::vector<std::uint8_t>() const {
    return bytes_;
  }  // NOLINT(google-explicit-constructor)

 private:
  // Lowest byte first: 0x1234 with count 2 appends 0x34, 0x12. Higher bytes that do not fit in
  // count are dropped.
  ByteBuilder& little(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return *this;
  }
  // Highest byte first: 0x1234 with count 2 appends 0x12, 0x34.
  ByteBuilder& big(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return *this;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace halvo::testing

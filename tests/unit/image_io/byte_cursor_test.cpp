/*
 * Checks the bounds-checked reader and the overflow-checked size arithmetic on a six-byte array. A
 * read that does not fit returns zero or an empty run and marks the cursor exhausted, so a caller
 * can read several fields and test for failure once afterwards.
 */
#include "image_io/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace halvo::image_io {
namespace {

constexpr std::array<std::uint8_t, 6> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

TEST(ByteCursor, ReadsBothByteOrders) {
  ByteCursor cursor(bytes);
  EXPECT_EQ(cursor.u16_le(), 0x0201);
  EXPECT_EQ(cursor.u32_be(), 0x03040506U);
  EXPECT_EQ(cursor.remaining(), 0U);
  EXPECT_FALSE(cursor.exhausted());

  ByteCursor again(bytes);
  EXPECT_EQ(again.u32_le(), 0x04030201U);
  EXPECT_EQ(again.u16_be(), 0x0506);
  // Using up the last byte is not a failure, so the cursor can still go back and read.
  again.seek(0);
  EXPECT_EQ(again.i32_le(), 0x04030201);
}

TEST(ByteCursor, ReadingPastTheEndGivesZeroAndStaysExhausted) {
  ByteCursor cursor(bytes);
  cursor.skip(4);
  EXPECT_EQ(cursor.u32_le(), 0U);  // only two bytes left
  EXPECT_TRUE(cursor.exhausted());
  EXPECT_EQ(cursor.position(), 4U);
  EXPECT_EQ(cursor.u8(), 0U);  // even though a byte would fit, the cursor stays failed
  EXPECT_FALSE(cursor.peek().has_value());
}

TEST(ByteCursor, TakesRunsOnlyWhenTheyFit) {
  ByteCursor cursor(bytes);
  EXPECT_EQ(cursor.take(6).size(), 6U);
  EXPECT_TRUE(cursor.take(0).empty());
  EXPECT_FALSE(cursor.exhausted());

  ByteCursor huge(bytes);
  // With a count this large, a check that adds it to the position could wrap round and pass.
  EXPECT_TRUE(huge.take(std::numeric_limits<std::size_t>::max()).empty());
  EXPECT_TRUE(huge.exhausted());

  ByteCursor far(bytes);
  far.seek(7);
  EXPECT_TRUE(far.exhausted());
}

TEST(CheckedProduct, RefusesProductsBeyond64Bits) {
  EXPECT_EQ(checked_product({4, 3, 2}), 24U);
  // 2^63 still fits in 64 bits; the 2^64 below does not, and neither does an absent product fit
  // any limit.
  EXPECT_EQ(checked_product({std::uint64_t{1} << 32U, std::uint64_t{1} << 31U}),
            std::uint64_t{1} << 63U);
  EXPECT_FALSE(checked_product({std::uint64_t{1} << 32U, std::uint64_t{1} << 32U}).has_value());
  EXPECT_FALSE(fits_in(std::nullopt, 100));
  EXPECT_TRUE(fits_in(100, 100));
  EXPECT_FALSE(fits_in(101, 100));
}

}  // namespace
}  // namespace halvo::image_io

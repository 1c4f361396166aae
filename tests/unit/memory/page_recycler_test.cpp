// Large blocks that reuse the pages of freed ones.
#include "memory/page_recycler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace halvo::memory {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t unit = PageRecycler::block_alignment;

std::uintptr_t address(const void* block) { return reinterpret_cast<std::uintptr_t>(block); }

// Writes a byte pattern that depends on `seed` and the position over [block, block + size).
void fill(void* block, std::size_t size, std::uint8_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; i += 4096) {
    bytes[i] = static_cast<std::uint8_t>(seed + i / 4096);
  }
}

bool holds(const void* block, std::size_t size, std::uint8_t seed) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; i += 4096) {
    if (bytes[i] != static_cast<std::uint8_t>(seed + i / 4096)) {
      return false;
    }
  }
  return true;
}

TEST(PageRecycler, GivesAlignedWritableBlocksAndKnowsWhichAreItsOwn) {
  PageRecycler recycler(64 * mib);
  void* first = recycler.take(unit);
  void* second = recycler.take(5 * mib + 1);  // rounded up to 6 MiB
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(address(first) % unit, 0U);
  EXPECT_EQ(address(second) % unit, 0U);
  EXPECT_TRUE(address(first) + unit <= address(second) ||
              address(second) + 6 * mib <= address(first));
  fill(first, unit, 1);
  fill(second, 6 * mib, 2);
  EXPECT_TRUE(holds(first, unit, 1));
  EXPECT_TRUE(holds(second, 6 * mib, 2));

  void* from_malloc = std::malloc(64);
  EXPECT_FALSE(recycler.give_back(from_malloc));
  std::free(from_malloc);
  EXPECT_FALSE(recycler.give_back(nullptr));
  EXPECT_FALSE(recycler.give_back(static_cast<std::byte*>(second) + unit));  // inside a block
  EXPECT_TRUE(recycler.give_back(first));
  EXPECT_FALSE(recycler.give_back(first));  // already given back
  EXPECT_TRUE(recycler.give_back(second));
  EXPECT_EQ(recycler.spare_bytes(), 8 * mib);
}

TEST(PageRecycler, RefusesEmptyAndImpossibleSizes) {
  PageRecycler recycler(64 * mib);
  EXPECT_EQ(recycler.take(0), nullptr);
  EXPECT_EQ(recycler.take(SIZE_MAX), nullptr);
  EXPECT_EQ(recycler.take(SIZE_MAX - unit), nullptr);
}

// The pages of a freed block serve the next blocks: a smaller one takes the front of it, a larger
// one gets the rest moved to its front and fresh pages behind them.
TEST(PageRecycler, ServesLaterBlocksFromTheFreedPages) {
  PageRecycler recycler(64 * mib);
  void* first = recycler.take(6 * mib);
  ASSERT_NE(first, nullptr);
  fill(first, 6 * mib, 7);
  ASSERT_TRUE(recycler.give_back(first));

  void* smaller = recycler.take(4 * mib);
  ASSERT_EQ(smaller, first);
  EXPECT_TRUE(holds(smaller, 4 * mib, 7));
  EXPECT_EQ(recycler.spare_bytes(), 2 * mib);

  void* larger = recycler.take(10 * mib);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(recycler.spare_bytes(), 0U);
  // Its first 2 MiB are the last 2 MiB of the first block, moved without copying.
  EXPECT_TRUE(holds(larger, 2 * mib, static_cast<std::uint8_t>(7 + 4 * mib / 4096)));
  fill(larger, 10 * mib, 9);
  EXPECT_TRUE(holds(smaller, 4 * mib, 7));
  EXPECT_TRUE(holds(larger, 10 * mib, 9));

  // Several spare blocks together make up one larger block.
  ASSERT_TRUE(recycler.give_back(smaller));
  ASSERT_TRUE(recycler.give_back(larger));
  EXPECT_EQ(recycler.spare_bytes(), 14 * mib);
  void* joined = recycler.take(20 * mib);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(recycler.spare_bytes(), 0U);
  EXPECT_TRUE(holds(joined, 10 * mib, 9));  // the largest spare block comes first
  fill(joined, 20 * mib, 3);
  EXPECT_TRUE(holds(joined, 20 * mib, 3));
  EXPECT_TRUE(recycler.give_back(joined));
}

TEST(PageRecycler, UnmapsWhatExceedsTheSpareLimit) {
  PageRecycler recycler(4 * mib);
  void* small = recycler.take(4 * mib);
  void* large = recycler.take(6 * mib);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_TRUE(recycler.give_back(large));
  EXPECT_EQ(recycler.spare_bytes(), 0U);
  ASSERT_TRUE(recycler.give_back(small));
  EXPECT_EQ(recycler.spare_bytes(), 4 * mib);
}

// Two threads taking, filling, checking and giving back blocks of varying sizes never see each
// other's bytes.
TEST(PageRecycler, KeepsBlocksOfConcurrentThreadsApart) {
  PageRecycler recycler(32 * mib);
  const auto work = [&recycler](std::uint8_t seed, bool& clean) {
    for (std::size_t round = 0; round < 60; ++round) {
      std::vector<std::pair<void*, std::size_t>> blocks;
      for (std::size_t k = 1; k <= 3; ++k) {
        const std::size_t size = ((round + k + seed) % 5 + 1) * unit;
        void* block = recycler.take(size);
        if (block == nullptr) {
          clean = false;
          return;
        }
        fill(block, size, static_cast<std::uint8_t>(seed + k));
        blocks.emplace_back(block, size);
      }
      for (std::size_t k = 0; k < blocks.size(); ++k) {
        clean = clean &&
                holds(blocks[k].first, blocks[k].second, static_cast<std::uint8_t>(seed + k + 1)) &&
                recycler.give_back(blocks[k].first);
      }
    }
  };
  bool first_clean = true;
  bool second_clean = true;
  std::thread other(work, std::uint8_t{100}, std::ref(second_clean));
  work(std::uint8_t{1}, first_clean);
  other.join();
  EXPECT_TRUE(first_clean);
  EXPECT_TRUE(second_clean);
}

}  // namespace
}  // namespace halvo::memory

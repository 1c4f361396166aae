// The exact offset search on square planes of a few sizes: one image placed at step 1, and one
// that runs all seven steps. Each iteration prepares a new reference, as one reference image of a
// run does. Run: build with -DHALVO_BUILD_BENCH=ON, then ./build/bench/halvo_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "alignment/best_offset.hpp"
#include "geometry/enlarge_steps.hpp"

namespace {

namespace alignment = halvo::alignment;

// Blobs of dark stain on a bright, grainy background, so that both masks have structure.
std::vector<std::uint8_t> stained_plane(std::uint32_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> plane(std::size_t{size} * size);
  for (std::uint8_t& value : plane) {
    value = static_cast<std::uint8_t>(225 + random() % 20);
  }
  const std::uint32_t blobs = size * size / 200;
  for (std::uint32_t blob = 0; blob < blobs; ++blob) {
    const std::uint32_t cy = random() % size;
    const std::uint32_t cx = random() % size;
    for (std::uint32_t y = cy; y < std::min(size, cy + 6); ++y) {
      for (std::uint32_t x = cx; x < std::min(size, cx + 6); ++x) {
        plane[std::size_t{y} * size + x] = static_cast<std::uint8_t>(40 + random() % 60);
      }
    }
  }
  return plane;
}

void run_steps(benchmark::State& state, std::uint32_t last_step) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> fix = stained_plane(size, 1);
  const std::vector<std::uint8_t> moving = stained_plane(size, 2);
  constexpr std::uint8_t threshold = 150;
  constexpr float bright_ratio = 0.2F;
  for (auto _ : state) {
    alignment::ReferenceCorrelator correlator(fix, size, size, threshold, bright_ratio);
    alignment::MovingPlane plane = alignment::prepare_moving_plane(correlator, moving);
    for (std::uint32_t k = halvo::geometry::first_enlarge_step; k <= last_step; ++k) {
      benchmark::DoNotOptimize(alignment::find_best_offset(correlator, plane, k));
    }
  }
}

void step_one(benchmark::State& state) { run_steps(state, halvo::geometry::first_enlarge_step); }
void seven_steps(benchmark::State& state) { run_steps(state, halvo::geometry::last_enlarge_step); }

BENCHMARK(step_one)->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(seven_steps)->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

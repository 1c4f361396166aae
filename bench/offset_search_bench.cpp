// The exact offset search on square planes of a few sizes, with transforms in double and in single
// precision: one image placed at step 1, and one that runs all seven steps. Each iteration
// prepares a new reference, as one reference image of a run does. Run: build with
// -DHALVO_BUILD_BENCH=ON, then ./build/bench/halvo_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "alignment/best_offset.hpp"
#include "geometry/enlarge_steps.hpp"

namespace {

namespace alignment = halvo::alignment;

// Blobs of dark stain on a bright, grainy background, so that both masks have structure. The
// moving plane is the reference's blobs moved by (shift, shift) on a background of its own.
std::vector<std::uint8_t> stained_plane(std::uint32_t size, std::uint32_t seed,
                                        std::uint32_t shift = 0) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> plane(std::size_t{size} * size);
  for (std::uint8_t& value : plane) {
    value = static_cast<std::uint8_t>(225 + random() % 20);
  }
  std::mt19937 blob_random(1);
  const std::uint32_t blobs = size * size / 200;
  for (std::uint32_t blob = 0; blob < blobs; ++blob) {
    const std::uint32_t cy = blob_random() % size + shift;
    const std::uint32_t cx = blob_random() % size + shift;
    for (std::uint32_t y = cy; y < std::min(size, cy + 6); ++y) {
      for (std::uint32_t x = cx; x < std::min(size, cx + 6); ++x) {
        plane[std::size_t{y} * size + x] = static_cast<std::uint8_t>(40 + blob_random() % 60);
      }
    }
  }
  return plane;
}

void run_steps(benchmark::State& state, std::uint32_t last_step) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> fix = stained_plane(size, 1);
  const std::vector<std::uint8_t> moving = stained_plane(size, 2, last_step == 1 ? 30 : 650);
  const auto policy = state.range(1) == 0 ? alignment::PrecisionPolicy::double_precision
                                          : alignment::PrecisionPolicy::single_precision;
  constexpr std::uint8_t threshold = 150;
  constexpr float bright_ratio = 0.2F;
  for (auto _ : state) {
    alignment::ReferenceCorrelator correlator(fix, size, size, threshold, bright_ratio, policy);
    alignment::MovingPlane plane = alignment::prepare_moving_plane(correlator, moving);
    for (std::uint32_t k = halvo::geometry::first_enlarge_step; k <= last_step; ++k) {
      benchmark::DoNotOptimize(alignment::find_best_offset(correlator, plane, k));
    }
  }
}

void step_one(benchmark::State& state) { run_steps(state, halvo::geometry::first_enlarge_step); }
void seven_steps(benchmark::State& state) { run_steps(state, halvo::geometry::last_enlarge_step); }

// Arguments: W = H, then 0 for double and 1 for single precision.
BENCHMARK(step_one)
    ->ArgsProduct({{512, 2048, 4096}, {0, 1}})
    ->ArgNames({"size", "single"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(seven_steps)
    ->ArgsProduct({{512, 2048, 4096}, {0, 1}})
    ->ArgNames({"size", "single"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

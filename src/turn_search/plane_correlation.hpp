#pragma once

// The correlation of a fixed plane with a moving one at every displacement (FFTW, single
// precision, planned once per size and reused for every moving plane), and near one displacement
// by direct sums.
//
// value(dy, dx) = Σ fixed[y + dy][x + dx] · moving[y][x]: the moving plane laid with its top-left
// pixel on the fixed plane's (dy, dx), 0 outside both.
#include <cstdint>
#include <memory>

#include "turn_search/planes.hpp"

namespace halvo::turn_search {

// A correlation's largest value, with the displacement where it lies; `value` is refined between
// pixels by a parabola through the value and its neighbours on each axis.
struct Peak {
  double value = 0.0;
  std::int64_t row = 0;
  std::int64_t col = 0;
};

class PlaneCorrelation {
 public:
  // For moving planes of moving_width × moving_height against `fixed` (kept by reference).
  PlaneCorrelation(const Plane& fixed, std::uint32_t moving_width, std::uint32_t moving_height);
  ~PlaneCorrelation();
  PlaneCorrelation(const PlaneCorrelation&) = delete;
  PlaneCorrelation& operator=(const PlaneCorrelation&) = delete;
  PlaneCorrelation(PlaneCorrelation&&) noexcept;
  PlaneCorrelation& operator=(PlaneCorrelation&&) noexcept;

  // The peak over every displacement at which the planes overlap.
  [[nodiscard]] Peak best(const Plane& moving);
  [[nodiscard]] const Plane& fixed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The peak among displacements near (row, col), by direct sums: from (row, col) to whichever of
// its four neighbours is larger, while one is (at most `moves` times).
[[nodiscard]] Peak local_peak(const Plane& fixed, const Plane& moving, std::int64_t row,
                              std::int64_t col, int moves = 6);

}  // namespace halvo::turn_search

#pragma once

// The whole alignment of one image to a reference: fit into the frame, mask, the enlarge steps 1
// to 7 until an offset lies off the border of its step's range, and where the image then lands.
#include <cstdint>
#include <optional>
#include <vector>

#include "alignment/best_offset.hpp"
#include "geometry/landed_window.hpp"

namespace halvo::alignment {

// One enlarge step that ran: its best offset (row x0, column x1 and agreeing pixels) and whether
// the offset lies on the border of the step's range.
struct StepOutcome {
  std::uint32_t enlarge_step = 0;
  OffsetSearchResult best;
  bool on_border = false;
};

// Every step that ran, in order; when the last one's offset lies off the border it is the
// accepted step and `landed` says where the image lands in the output. Without an accepted step
// all seven offsets lay on the border and the image gets no output.
struct EntryAlignment {
  std::vector<StepOutcome> steps;
  std::optional<std::uint32_t> accepted_step;
  std::optional<geometry::LandedWindow> landed;

  // The accepted step's outcome; only with an accepted step.
  [[nodiscard]] const StepOutcome& accepted() const { return steps.back(); }
};

// Aligns the image of `width` × `height` gray pixels to the correlator's reference. The gray plane
// is taken over and released once fitted, before the transforms, whose arrays then take over its
// pages.
[[nodiscard]] EntryAlignment align_entry(ReferenceCorrelator& correlator,
                                         std::vector<std::uint8_t> luma, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace halvo::alignment

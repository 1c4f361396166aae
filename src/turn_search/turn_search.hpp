#pragma once

// The turn search: which turn (a mirror image or not, and an angle over the whole circle) lays an
// entry best on its references, so that the tool's translation can do the rest. A turn is taken
// only on evidence: it must beat the entry as it lies by a margin scaled to how much the
// correlation varies with the turn at all.
//
// How. Each image's tissue (split from the glass at Otsu's threshold) is reduced to two planes, a
// fine one (the references' longest side reduced to fine_side pixels or a little more) and a coarse
// one (coarse_factor times smaller), band-passed so that the outline and holes carry the
// correlation. On the coarse planes every coarse_step of the circle is tried, mirrored and not,
// each by one FFT correlation over all translations against each reference; the local maxima that
// come near the best one (at most `refined` of them) are then refined on the fine planes by
// halving steps (2°, 1°, 0.5°) with the translation tracked by direct sums from where the coarse
// planes put it, and a parabola through the last three gives the angle between steps. The score of
// a turn is the correlation peak divided by both planes' norms (a cosine, at most 1), averaged over
// the references.
//
// Angles are in degrees in (−180, 180], counter-clockwise as seen on the image (rows grow
// downwards): the turn applied to the entry, about its centre, after the mirror (left-right).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "turn_search/planes.hpp"

namespace halvo::turn_search {

struct Turn {
  bool mirror = false;
  double angle = 0.0;

  [[nodiscard]] bool is_identity() const { return !mirror && angle == 0.0; }
};

struct ScoredTurn {
  Turn turn;
  double score = 0.0;
};

enum class Evidence {
  taken,          // the best turn beats the entry as it lies by the margin or more
  below_margin,   // the best turn is not the identity but beats it by less than the margin
  weak_match,     // the best turn is not the identity but lies too weakly on the references to
                  // tell (another tissue, a blank slide's specks)
  unturned_best,  // the entry as it lies scores best
  no_tissue,      // the entry or every reference shows no tissue: nothing to go by
};

[[nodiscard]] const char* evidence_name(Evidence evidence);

struct TurnChoice {
  Turn taken;       // the identity unless evidence is `taken`
  ScoredTurn best;  // the best turn found, taken or not
  double unturned_score = 0.0;
  double margin = 0.0;  // the gain over the unturned score that a turn needs
  Evidence evidence = Evidence::no_tissue;
  std::vector<ScoredTurn> candidates;  // the refined maxima, best first
  // From the entry's centre to its farthest tissue, in entry pixels (0 without tissue).
  double tissue_reach = 0.0;
};

// A gray plane of an image: width × height bytes.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> gray;
};

// The search's settings, with the values the workflow uses.
struct SearchSettings {
  // The fine planes reduce the images by the largest whole factor that leaves the references'
  // longest side at fine_side pixels or more (unreduced when shorter).
  std::uint32_t fine_side = 192;
  std::uint32_t coarse_factor = 6;
  double coarse_step = 5.0;  // degrees
  std::size_t refined = 3;   // coarse maxima refined, beside the unturned entry
  // A turn is taken when its score beats the unturned one by at least
  // max(least_margin, spread_share × (best score − median coarse score)).
  double least_margin = 0.02;
  double spread_share = 0.05;
  // And its score must reach least_score: below it the entry is no match for its references at
  // any turn (another tissue scores about 0.2, a blank slide's specks less).
  double least_score = 0.3;
};

// How far the search's angle may lie from the best turn, in degrees: what the refinement resolves.
inline constexpr double angle_uncertainty = 0.1;

class TurnSearch {
 public:
  // The references of a run, whose planes are made once for every entry that needs them (at the
  // entry's factor: one for all entries of one size). References without tissue are never
  // scored. Not for use from several threads at once.
  explicit TurnSearch(std::vector<GrayImage> references, SearchSettings settings = {});
  ~TurnSearch();
  TurnSearch(const TurnSearch&) = delete;
  TurnSearch& operator=(const TurnSearch&) = delete;

  [[nodiscard]] TurnChoice choose(const GrayImage& entry) const;

 private:
  struct Reference;
  struct Level;
  const Level& level(std::uint32_t fine_factor) const;

  SearchSettings settings_;
  std::vector<Reference> references_;
  mutable std::map<std::uint32_t, std::unique_ptr<Level>> levels_;
};

// An angle in degrees brought into (−180, 180].
[[nodiscard]] double normal_angle(double degrees);

}  // namespace halvo::turn_search

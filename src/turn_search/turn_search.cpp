#include "turn_search/turn_search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "turn_search/plane_correlation.hpp"

namespace halvo::turn_search {

namespace {

// Band-pass widths, in plane pixels: the inner blur tolerates a pixel or two of difference between
// sections (a fold, a slightly shrunken one); the outer one sets how far from the outline the
// tissue's mass stops counting.
constexpr double fine_inner_sigma = 2.0;
constexpr double fine_outer_sigma = 8.0;
constexpr double coarse_inner_sigma = 1.0;
constexpr double coarse_outer_sigma = 3.0;
// Refinement steps in degrees, and how many times one step may move the angle in a row.
constexpr double refine_steps[] = {2.0, 1.0, 0.5};
constexpr int moves_per_step = 4;
// A refined angle this close to a right angle is the right angle: an exact transpose.
constexpr double right_angle_snap = 0.05;
// Coarse maxima refined: those within this share of the best one's height over the median.
constexpr double near_best = 0.3;
// A coarse maximum whose fine score is below this share of the best refined one is not refined
// (a turn 2.5° from its peak keeps well over this share of it).
constexpr double hopeless_share = 0.6;
// How far a refinement's peak may wander from where the coarse planes put it, in moves of one
// pixel.
constexpr int local_moves = 12;
// An entry's fine plane is at most this many times the fine side, however large the entry.
constexpr std::uint32_t largest_entry_sides = 4;

struct Features {
  Plane fine;
  Plane coarse;
  double fine_norm = 0.0;  // squared norms
  double coarse_norm = 0.0;
};

// The planes of an image's tissue at the fine factor and at fine × coarse factor; empty planes
// when it shows no tissue.
Features features(const GrayImage& image, std::optional<std::uint8_t> threshold,
                  std::uint32_t fine_factor, std::uint32_t coarse_factor) {
  Features out;
  if (!threshold) {
    return out;
  }
  const Plane coverage =
      tissue_coverage(image.gray, image.width, image.height, *threshold, fine_factor);
  out.fine = band_pass(coverage, fine_inner_sigma, fine_outer_sigma);
  out.coarse = band_pass(reduce(coverage, coarse_factor), coarse_inner_sigma, coarse_outer_sigma);
  out.fine_norm = out.fine.squared_norm();
  out.coarse_norm = out.coarse.squared_norm();
  return out;
}

// Best first: the higher score, then the identity, the smaller turn, the unmirrored one.
bool ranks_before(const ScoredTurn& a, const ScoredTurn& b) {
  if (a.score != b.score) {
    return a.score > b.score;
  }
  if (std::abs(a.turn.angle) != std::abs(b.turn.angle)) {
    return std::abs(a.turn.angle) < std::abs(b.turn.angle);
  }
  return !a.turn.mirror && b.turn.mirror;
}

}  // namespace

const char* evidence_name(Evidence evidence) {
  switch (evidence) {
    case Evidence::taken:
      return "taken";
    case Evidence::below_margin:
      return "below_margin";
    case Evidence::weak_match:
      return "weak_match";
    case Evidence::unturned_best:
      return "unturned_best";
    case Evidence::no_tissue:
      return "no_tissue";
  }
  return "";
}

double normal_angle(double degrees) {
  double angle = std::fmod(degrees, 360.0);
  if (angle <= -180.0) {
    angle += 360.0;
  } else if (angle > 180.0) {
    angle -= 360.0;
  }
  return angle;
}

struct TurnSearch::Reference {
  GrayImage image;
  std::optional<std::uint8_t> threshold;
};

// The references' planes at one fine factor.
struct TurnSearch::Level {
  std::vector<Features> references;
};

TurnSearch::TurnSearch(std::vector<GrayImage> references, SearchSettings settings)
    : settings_(settings) {
  for (GrayImage& image : references) {
    const std::optional<std::uint8_t> threshold = tissue_threshold(image.gray);
    references_.push_back({std::move(image), threshold});
  }
}

const TurnSearch::Level& TurnSearch::level(std::uint32_t fine_factor) const {
  auto& made = levels_[fine_factor];
  if (!made) {
    made = std::make_unique<Level>();
    for (const Reference& reference : references_) {
      made->references.push_back(
          features(reference.image, reference.threshold, fine_factor, settings_.coarse_factor));
    }
  }
  return *made;
}

TurnSearch::~TurnSearch() = default;

namespace {

// One entry's search against the references' planes.
class EntrySearch {
 public:
  EntrySearch(const Features& entry, std::uint32_t width, std::uint32_t height,
              std::uint32_t fine_factor, std::uint32_t coarse_factor,
              const std::vector<const Features*>& references)
      : entry_(entry), references_(references), coarse_factor_(coarse_factor) {
    const double fine_width = static_cast<double>(width) / fine_factor;
    const double fine_height = static_cast<double>(height) / fine_factor;
    fine_centre_ = {fine_width / 2.0, fine_height / 2.0};
    fine_side_ = static_cast<std::uint32_t>(std::ceil(std::hypot(fine_width, fine_height))) + 2;
    const double coarse_width = fine_width / coarse_factor;
    const double coarse_height = fine_height / coarse_factor;
    coarse_centre_ = {coarse_width / 2.0, coarse_height / 2.0};
    coarse_side_ =
        static_cast<std::uint32_t>(std::ceil(std::hypot(coarse_width, coarse_height))) + 2;
  }

  // Where each reference's peak lay at the last score of one refinement: the moving plane's
  // top-left pixel on the reference's fine plane.
  using Track = std::vector<std::pair<std::int64_t, std::int64_t>>;

  // The coarse score of a turn, one correlation over all translations per reference, and where
  // each reference's peak lies carried to the fine planes (the start of a refinement).
  double coarse_score(const Turn& turn, Track& track) {
    if (coarse_.empty()) {
      for (const Features* reference : references_) {
        coarse_.emplace_back(reference->coarse, coarse_side_, coarse_side_);
      }
    }
    const Plane moving = turn_plane(entry_.coarse, coarse_centre_.first, coarse_centre_.second,
                                    turn.mirror, turn.angle, coarse_side_, coarse_side_);
    const double norm = moving.squared_norm();
    double sum = 0.0;
    track.clear();
    for (std::size_t i = 0; i < references_.size(); ++i) {
      if (norm <= 0.0) {
        track.emplace_back(0, 0);
        continue;
      }
      const Peak peak = coarse_[i].best(moving);
      sum += peak.value / std::sqrt(norm * references_[i]->coarse_norm);
      // The canvas's centre (the entry's) lies on the reference at the peak plus half the
      // canvas; on the fine planes, coarse_factor times as far.
      const double factor = coarse_factor_;
      track.emplace_back(
          std::llround((static_cast<double>(peak.row) + coarse_side_ / 2.0) * factor -
                       fine_side_ / 2.0),
          std::llround((static_cast<double>(peak.col) + coarse_side_ / 2.0) * factor -
                       fine_side_ / 2.0));
    }
    return sum / static_cast<double>(references_.size());
  }

  // The fine score of a turn, each reference's peak looked for near where `track` says, which is
  // then moved to it.
  double fine_score(const Turn& turn, Track& track) const {
    const Plane moving = turn_plane(entry_.fine, fine_centre_.first, fine_centre_.second,
                                    turn.mirror, turn.angle, fine_side_, fine_side_);
    const double norm = moving.squared_norm();
    if (norm <= 0.0) {
      return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < references_.size(); ++i) {
      const Peak peak =
          local_peak(references_[i]->fine, moving, track[i].first, track[i].second, local_moves);
      track[i] = {peak.row, peak.col};
      sum += peak.value / std::sqrt(norm * references_[i]->fine_norm);
    }
    return sum / static_cast<double>(references_.size());
  }

  // The angle near `start` where the fine score peaks, by halving steps, then between steps.
  ScoredTurn refine(const Turn& start, Track track) {
    std::map<double, double> scores;
    const auto score = [&](double angle) {
      const auto known = scores.find(angle);
      if (known != scores.end()) {
        return known->second;
      }
      const double value = fine_score({start.mirror, normal_angle(angle)}, track);
      scores.emplace(angle, value);
      return value;
    };
    double angle = start.angle;
    double best = score(angle);
    for (const double step : refine_steps) {
      for (int move = 0; move < moves_per_step; ++move) {
        const double up = score(angle + step);
        const double down = score(angle - step);
        if (up > best && up >= down) {
          angle += step;
          best = up;
        } else if (down > best) {
          angle -= step;
          best = down;
        } else {
          break;
        }
      }
    }
    // Between steps: the vertex of the parabola through the last step's three scores.
    const double step = refine_steps[std::size(refine_steps) - 1];
    const double minus = score(angle - step);
    const double plus = score(angle + step);
    const double bend = minus - 2.0 * best + plus;
    if (bend < 0.0) {
      const double between = angle + step * std::clamp(0.5 * (minus - plus) / bend, -0.5, 0.5);
      const double value = score(between);
      if (value >= best) {
        angle = between;
        best = value;
      }
    }
    double right = std::round(angle / 90.0) * 90.0;
    if (std::abs(angle - right) < right_angle_snap) {
      angle = right;
      best = score(right);
    }
    return {{start.mirror, normal_angle(angle)}, best};
  }

 private:
  const Features& entry_;
  const std::vector<const Features*>& references_;
  std::pair<double, double> fine_centre_;
  std::pair<double, double> coarse_centre_;
  std::uint32_t fine_side_ = 0;
  std::uint32_t coarse_side_ = 0;
  std::uint32_t coarse_factor_;
  std::vector<PlaneCorrelation> coarse_;
};

}  // namespace

TurnChoice TurnSearch::choose(const GrayImage& entry) const {
  TurnChoice choice;
  const std::optional<std::uint8_t> threshold = tissue_threshold(entry.gray);
  if (threshold) {
    choice.tissue_reach = tissue_reach(entry.gray, entry.width, entry.height, *threshold,
                                       entry.width / 2.0, entry.height / 2.0)
                              .value_or(0.0);
  }
  // One factor for the entry and the references, from the references' longest side (the tool
  // crops a larger entry to the reference's frame), and at least the one that keeps a much larger
  // entry's planes within largest_entry_sides fine sides.
  std::uint32_t longest = 1;
  for (const Reference& reference : references_) {
    longest = std::max({longest, reference.image.width, reference.image.height});
  }
  const std::uint32_t fine_factor =
      std::max({1U, longest / settings_.fine_side,
                std::max(entry.width, entry.height) / (largest_entry_sides * settings_.fine_side)});
  std::vector<const Features*> references;
  for (const Features& reference : level(fine_factor).references) {
    if (reference.fine_norm > 0.0 && reference.coarse_norm > 0.0) {
      references.push_back(&reference);
    }
  }
  if (references.empty()) {
    return choice;
  }
  const Features entry_features = features(entry, threshold, fine_factor, settings_.coarse_factor);
  if (entry_features.fine_norm <= 0.0 || entry_features.coarse_norm <= 0.0) {
    return choice;
  }
  EntrySearch search(entry_features, entry.width, entry.height, fine_factor,
                     settings_.coarse_factor, references);

  // The whole circle, mirrored and not, on the coarse planes.
  const auto steps = static_cast<std::size_t>(std::lround(360.0 / settings_.coarse_step));
  std::vector<ScoredTurn> profile;
  std::vector<EntrySearch::Track> tracks;
  for (const bool mirror : {false, true}) {
    for (std::size_t k = 0; k < steps; ++k) {
      const Turn turn{mirror, normal_angle(static_cast<double>(k) * settings_.coarse_step)};
      tracks.emplace_back();
      profile.push_back({turn, search.coarse_score(turn, tracks.back())});
    }
  }
  // Its local maxima on each mirror's circle, best first.
  std::vector<std::size_t> maxima;
  for (std::size_t i = 0; i < profile.size(); ++i) {
    const std::size_t circle = i / steps * steps;
    const std::size_t k = i % steps;
    const double before = profile[circle + (k + steps - 1) % steps].score;
    const double after = profile[circle + (k + 1) % steps].score;
    if (profile[i].score > before && profile[i].score >= after) {
      maxima.push_back(i);
    }
  }
  std::sort(maxima.begin(), maxima.end(),
            [&](std::size_t a, std::size_t b) { return ranks_before(profile[a], profile[b]); });
  if (maxima.size() > settings_.refined) {
    maxima.resize(settings_.refined);
  }
  // Only maxima that come near the best one are worth refining: one that lies below it by more
  // than near_best of the best's height over the circle's median never overtakes it (a sample
  // 2.5° from its peak loses less on the coarse planes).
  std::vector<double> coarse_scores;
  for (const ScoredTurn& sample : profile) {
    coarse_scores.push_back(sample.score);
  }
  const auto middle = coarse_scores.begin() + static_cast<std::ptrdiff_t>(coarse_scores.size() / 2);
  std::nth_element(coarse_scores.begin(), middle, coarse_scores.end());
  const double coarse_median = *middle;
  if (!maxima.empty()) {
    const double best_coarse = profile[maxima.front()].score;
    std::erase_if(maxima, [&](std::size_t i) {
      return profile[i].score < best_coarse - near_best * (best_coarse - coarse_median);
    });
  }

  // The unturned entry (the first of the circle) from its own coarse peak.
  EntrySearch::Track unturned_track = tracks.front();
  choice.unturned_score = search.fine_score({}, unturned_track);
  choice.candidates.push_back({{}, choice.unturned_score});
  double best_fine = choice.unturned_score;
  for (const std::size_t maximum : maxima) {
    // A maximum whose fine score at its coarse angle is far below the best refined so far cannot
    // climb to it within the coarse step: it is kept as it scored there.
    EntrySearch::Track start_track = tracks[maximum];
    const double start = search.fine_score(profile[maximum].turn, start_track);
    if (start < hopeless_share * best_fine) {
      choice.candidates.push_back({profile[maximum].turn, start});
      continue;
    }
    const ScoredTurn refined = search.refine(profile[maximum].turn, tracks[maximum]);
    best_fine = std::max(best_fine, refined.score);
    choice.candidates.push_back(refined.turn.is_identity() ? ScoredTurn{{}, choice.unturned_score}
                                                           : refined);
  }
  std::sort(choice.candidates.begin(), choice.candidates.end(), ranks_before);
  choice.candidates.erase(std::unique(choice.candidates.begin(), choice.candidates.end(),
                                      [](const ScoredTurn& a, const ScoredTurn& b) {
                                        return a.turn.mirror == b.turn.mirror &&
                                               a.turn.angle == b.turn.angle;
                                      }),
                          choice.candidates.end());
  choice.best = choice.candidates.front();

  // The evidence: how far the best turn stands above the unturned entry, against how far it
  // stands above a typical turn of the circle.
  const double spread = std::max(0.0, choice.best.score - coarse_median);
  choice.margin = std::max(settings_.least_margin, settings_.spread_share * spread);
  if (choice.best.turn.is_identity()) {
    choice.evidence = Evidence::unturned_best;
  } else if (choice.best.score < settings_.least_score) {
    choice.evidence = Evidence::weak_match;
  } else if (choice.best.score - choice.unturned_score >= choice.margin) {
    choice.evidence = Evidence::taken;
    // To the hundredth of a degree, as reported: the turned entry is made with the angle that
    // is written down.
    choice.taken = {choice.best.turn.mirror, std::round(choice.best.turn.angle * 100.0) / 100.0};
  } else {
    choice.evidence = Evidence::below_margin;
  }
  return choice;
}

}  // namespace halvo::turn_search

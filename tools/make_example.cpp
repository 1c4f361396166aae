// Writes a small example study into the folder given as argument (default "example"): two
// reference slides in fix_data/ and stained serial sections in ihc_data/ that are shifted copies of
// the same synthetic tissue, so a run of halvo_alignment there has something real to align.
#include <spng.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rgb {
  float r, g, b;
};

// A tissue section: a ragged elliptic outline filled with stroma, dotted with nuclei, some of
// them marked by a brown stain.
struct Nucleus {
  float x, y, radius;
  bool stained;
};

struct Tissue {
  std::uint32_t width, height;
  std::vector<Nucleus> nuclei;
  float centre_x, centre_y, radius_x, radius_y;
  std::vector<float> outline_wobble;  // per angle bucket
};

constexpr int outline_buckets = 64;
constexpr float pi = 3.14159265F;

// `fill`: the outline reaches past the frame's corners, as in a section cut from a large block.
Tissue make_tissue(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool fill) {
  std::mt19937 random(seed);
  const float extent = fill ? 0.75F : 0.36F;
  Tissue tissue{width, height, {}, width * 0.5F, height * 0.5F, width * extent, height * extent, {}};
  std::uniform_real_distribution<float> wobble(-0.08F, 0.08F);
  for (int i = 0; i < outline_buckets; ++i) {
    tissue.outline_wobble.push_back(wobble(random));
  }
  std::uniform_real_distribution<float> at_x(0.0F, static_cast<float>(width));
  std::uniform_real_distribution<float> at_y(0.0F, static_cast<float>(height));
  std::uniform_real_distribution<float> radius(2.0F, 5.5F);
  std::bernoulli_distribution stained(0.3);
  const std::uint32_t count = width * height / 120;
  for (std::uint32_t i = 0; i < count; ++i) {
    tissue.nuclei.push_back({at_x(random), at_y(random), radius(random), stained(random)});
  }
  return tissue;
}

bool inside_outline(const Tissue& tissue, float x, float y) {
  const float dx = (x - tissue.centre_x) / tissue.radius_x;
  const float dy = (y - tissue.centre_y) / tissue.radius_y;
  const float angle = std::atan2(dy, dx) + pi;
  const int bucket = static_cast<int>(angle / (2.0F * pi) * outline_buckets) % outline_buckets;
  return dx * dx + dy * dy < 1.0F + tissue.outline_wobble[static_cast<std::size_t>(bucket)];
}

// Renders the tissue moved by (shift_x, shift_y) pixels, in hematoxylin blue with the stained
// nuclei brown (or all nuclei dark purple for the reference's plain stain). Without `with_tissue`
// the slide is blank: the background and its grain only.
std::vector<std::uint8_t> render(const Tissue& tissue, int shift_x, int shift_y, bool marker,
                                 std::uint32_t noise_seed, bool with_tissue) {
  const std::uint32_t w = tissue.width;
  const std::uint32_t h = tissue.height;
  std::vector<float> nuclear(std::size_t{w} * h, 0.0F);
  std::vector<float> brown(std::size_t{w} * h, 0.0F);
  for (const Nucleus& n : tissue.nuclei) {
    const float cx = n.x + static_cast<float>(shift_x);
    const float cy = n.y + static_cast<float>(shift_y);
    if (!with_tissue || !inside_outline(tissue, n.x, n.y)) {
      continue;
    }
    const int reach = static_cast<int>(n.radius * 2.0F) + 1;
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        const int x = static_cast<int>(cx) + dx;
        const int y = static_cast<int>(cy) + dy;
        if (x < 0 || y < 0 || x >= static_cast<int>(w) || y >= static_cast<int>(h)) {
          continue;
        }
        const float weight = std::exp(-static_cast<float>(dx * dx + dy * dy) / (n.radius * n.radius));
        const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        nuclear[i] += weight;
        if (marker && n.stained) {
          brown[i] += weight;
        }
      }
    }
  }
  std::mt19937 random(noise_seed);
  std::normal_distribution<float> grain(0.0F, 3.0F);
  const Rgb background{242, 240, 236};
  const Rgb stroma = marker ? Rgb{222, 214, 226} : Rgb{230, 190, 210};
  const Rgb hematoxylin{70, 60, 140};
  const Rgb dab{120, 70, 30};
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      const bool tissue_here = with_tissue && inside_outline(tissue, static_cast<float>(x) - shift_x,
                                              static_cast<float>(y) - shift_y);
      Rgb colour = tissue_here ? stroma : background;
      const float n = std::min(nuclear[i], 1.0F) * (tissue_here ? 1.0F : 0.0F);
      const float b = std::min(brown[i], 1.0F) * (tissue_here ? 1.0F : 0.0F);
      colour = {colour.r + (hematoxylin.r - colour.r) * n, colour.g + (hematoxylin.g - colour.g) * n,
                colour.b + (hematoxylin.b - colour.b) * n};
      colour = {colour.r + (dab.r - colour.r) * b, colour.g + (dab.g - colour.g) * b,
                colour.b + (dab.b - colour.b) * b};
      const float g = grain(random);
      rgb[i * 3 + 0] = static_cast<std::uint8_t>(std::clamp(colour.r + g, 0.0F, 255.0F));
      rgb[i * 3 + 1] = static_cast<std::uint8_t>(std::clamp(colour.g + g, 0.0F, 255.0F));
      rgb[i * 3 + 2] = static_cast<std::uint8_t>(std::clamp(colour.b + g, 0.0F, 255.0F));
    }
  }
  return rgb;
}

bool write_png(const fs::path& path, std::uint32_t width, std::uint32_t height,
               const std::vector<std::uint8_t>& rgb) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"),
                                                          &std::fclose);
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  if (!file || !ctx) {
    return false;
  }
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  return spng_set_png_file(ctx.get(), file.get()) == 0 && spng_set_ihdr(ctx.get(), &header) == 0 &&
         spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE) == 0;
}

struct Options {
  fs::path root = "example";
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  int entries = 0;    // 0: the bundled example's three sections
  int references = 1;
  bool fill = false;     // the tissue fills the frame
  bool blank = false;    // add a blank slide to ihc_data
  bool foreign = false;  // add a section of another tissue to ihc_data
  // Sections at given shifts (--shift, repeatable) instead of the bundled or random ones.
  std::vector<std::pair<int, int>> shifts;
};

constexpr const char* usage_line =
    "usage: halvo_make_example [DIR] [--size W H] [--entries N] [--references R] "
    "[--shift DX DY]... [--fill] [--blank] [--foreign]\n";
constexpr const char* usage_details =
    "Writes a synthetic study into DIR (default \"example\"): fix_data/ with R references "
    "(default 1)\n"
    "and ihc_data/ with stained sections of the same tissue moved by known shifts: the bundled\n"
    "example's three, N numbered ones, or one per --shift, moved by (DX, DY) (one: section_shifted.png,\n"
    "several: section_shifted_000.png and on). W and H default to 640 and 480.\n"
    "--fill: the tissue fills the frame; --blank: add a blank slide (section_blank.png);\n"
    "--foreign: add a section of another tissue (section_foreign.png), as a wrong slide would.\n";

// What the command line asked for: a study to write, the usage text, or a mistake to report.
enum class Request { write_study, show_usage, mistake };

struct Parsed {
  Request request = Request::write_study;
  std::string mistake;  // what was wrong, when request is mistake
};

// Reads a whole decimal integer (optional sign); anything else, or a value out of range, is not
// a number. std::stoi would accept "12abc" and throw on "abc".
std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') {
    ++begin;
  }
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

Parsed parse_options(int argc, char** argv, Options& options) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument(argv[i]);
    std::string problem;
    // Reads the value after the option into `value`; `least` is the smallest value allowed.
    const auto number = [&](int& value, int least) {
      if (i + 1 >= argc) {
        problem = argument + " needs a number";
        return false;
      }
      const std::string_view text(argv[++i]);
      const std::optional<int> parsed = whole_number(text);
      if (!parsed) {
        problem = argument + ": not a whole number: \"" + std::string(text) + "\"";
        return false;
      }
      if (*parsed < least) {
        problem = argument + ": " + std::string(text) + " is below " + std::to_string(least);
        return false;
      }
      value = *parsed;
      return true;
    };
    constexpr int any = std::numeric_limits<int>::min();
    bool fine = true;
    if (argument == "--help" || argument == "-h") {
      return {Request::show_usage, {}};
    }
    if (argument == "--fill") {
      options.fill = true;
    } else if (argument == "--blank") {
      options.blank = true;
    } else if (argument == "--foreign") {
      options.foreign = true;
    } else if (argument == "--size") {
      int width = 0;
      int height = 0;
      fine = number(width, 1) && number(height, 1);
      options.width = static_cast<std::uint32_t>(width);
      options.height = static_cast<std::uint32_t>(height);
    } else if (argument == "--entries") {
      fine = number(options.entries, 0);
    } else if (argument == "--references") {
      fine = number(options.references, 1);
    } else if (argument == "--shift") {
      int shift_x = 0;
      int shift_y = 0;
      fine = number(shift_x, any) && number(shift_y, any);
      if (fine) {
        options.shifts.emplace_back(shift_x, shift_y);
      }
    } else if (argument.starts_with("--")) {
      problem = "unknown option " + argument;
      fine = false;
    } else if (positional++ == 0) {
      options.root = argument;
    } else {
      problem = "more than one folder given (" + argument + ")";
      fine = false;
    }
    if (!fine) {
      return {Request::mistake, problem};
    }
  }
  return {};
}

// What a slide shows: the study's tissue, another tissue, or nothing.
enum class Content { tissue, foreign, blank };

struct Slide {
  std::string path;
  int shift_x, shift_y;
  bool marker;
  Content content = Content::tissue;
};

// The slides to write: references in fix_data (the first unshifted), sections in ihc_data.
std::vector<Slide> plan_slides(const Options& options) {
  std::vector<Slide> slides{{"fix_data/section_he.png", 0, 0, false}};
  for (int r = 1; r < options.references; ++r) {
    slides.push_back({"fix_data/section_he_" + std::to_string(r + 1) + ".png", 3 * r, -2 * r, false});
  }
  if (options.shifts.size() == 1) {
    const auto [shift_x, shift_y] = options.shifts.front();
    slides.push_back({"ihc_data/section_shifted.png", shift_x, shift_y, true});
  } else if (!options.shifts.empty()) {
    // Numbered in the order given, which is also the order of the run.
    for (std::size_t i = 0; i < options.shifts.size(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "ihc_data/section_shifted_%03zu.png", i);
      slides.push_back({name, options.shifts[i].first, options.shifts[i].second, true});
    }
  } else if (options.entries == 0) {
    slides.push_back({"ihc_data/section_cd3.png", 14, -9, true});   // first enlarge step
    slides.push_back({"ihc_data/section_ki67.png", -23, 31, true});
    slides.push_back({"ihc_data/section_p53.png", 135, 40, true});  // second enlarge step
  } else {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> near(-80, 80);
    std::uniform_int_distribution<int> far(105, 130);
    for (int i = 0; i < options.entries; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "ihc_data/section_%03d.png", i);
      // Every seventh section lies further off and needs the second enlarge step.
      const bool distant = i % 7 == 3;
      slides.push_back({name, distant ? far(random) : near(random), near(random), true});
    }
    // A second file with the stem of the first: both write section_000_new.png.
    slides.push_back({"ihc_data/section_000.PNG", near(random), near(random), true});
  }
  if (options.blank) {
    slides.push_back({"ihc_data/section_blank.png", 0, 0, true, Content::blank});
  }
  if (options.foreign) {
    slides.push_back({"ihc_data/section_foreign.png", 0, 0, true, Content::foreign});
  }
  return slides;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const Parsed parsed = parse_options(argc, argv, options);
  if (parsed.request == Request::show_usage) {
    std::fputs(usage_line, stdout);
    std::fputs(usage_details, stdout);
    return 0;
  }
  if (parsed.request == Request::mistake) {
    std::fprintf(stderr, "halvo_make_example: %s\n%s", parsed.mistake.c_str(), usage_line);
    return 2;
  }
  const fs::path& root = options.root;
  std::error_code error;
  fs::create_directories(root / "fix_data", error);
  fs::create_directories(root / "ihc_data", error);
  if (error) {
    std::fprintf(stderr, "make_example: cannot create %s: %s\n", root.c_str(),
                 error.message().c_str());
    return 1;
  }
  const Tissue tissue = make_tissue(options.width, options.height, 2026, options.fill);
  const Tissue other = make_tissue(options.width, options.height, 4711, options.fill);
  std::uint32_t seed = 1;
  for (const Slide& slide : plan_slides(options)) {
    const auto rgb = render(slide.content == Content::foreign ? other : tissue, slide.shift_x,
                            slide.shift_y, slide.marker, seed++, slide.content != Content::blank);
    if (!write_png(root / slide.path, options.width, options.height, rgb)) {
      std::fprintf(stderr, "make_example: cannot write %s\n", (root / slide.path).c_str());
      return 1;
    }
  }
  std::printf("example study written to %s\n", root.c_str());
  return 0;
}

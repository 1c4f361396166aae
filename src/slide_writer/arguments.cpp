/*
 * Reads the command line in one pass from left to right and stops at the first problem with a
 * one-line message. value_count both recognises an option and says how many of the following
 * arguments belong to it, so the number of values is settled before their content is looked at.
 * The seen set catches repeats during the pass and missing options after it.
 */
#include "slide_writer/arguments.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

namespace halvo::slide_writer {

namespace {

using Usage = tl::unexpected<std::string>;

// from_chars takes no leading space or plus sign, and the whole text must be used up: 0.25 passes,
// 0.25um does not because reading stops at the u. It also accepts inf and nan, which the isfinite
// test turns away.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Both bounds are allowed values. With 1 to 100, 85.5 fails because reading stops at the point,
// and 101 fails on the range.
std::optional<std::int64_t> parse_whole(std::string_view text, std::int64_t low,
                                        std::int64_t high) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// How many values each option takes.
std::optional<std::size_t> value_count(std::string_view option) {
  if (option == "--input" || option == "--output" || option == "--quality") {
    return 1;
  }
  if (option == "--size" || option == "--pixel-size") {
    return 2;
  }
  if (option == "--matrix") {
    return 6;
  }
  if (option == "--progress") {
    return 0;
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string text_quoted(1, '\'');
  text_quoted.append(text);
  text_quoted.push_back('\'');
  return text_quoted;
}

}  // namespace

tl::expected<Arguments, std::string> parse_arguments(
    const std::vector<std::string_view>& arguments) {
  Arguments parsed;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < arguments.size();) {
    const std::string_view option = arguments[i];
    const std::optional<std::size_t> count = value_count(option);
    if (!count) {
      return Usage("unknown argument " + quoted(option));
    }
    if (!seen.insert(option).second) {
      return Usage(std::string(option) + " given twice");
    }
    // i is below the size here, so the subtraction cannot wrap. With --size 800 as the last two
    // arguments, one value is left where two are needed.
    if (arguments.size() - i - 1 < *count) {
      return Usage(std::string(option) + " takes " + std::to_string(*count) +
                   (*count == 1 ? " value" : " values"));
    }
    const std::vector<std::string_view> values(arguments.begin() + static_cast<long>(i) + 1,
                                               arguments.begin() + static_cast<long>(i + 1 + *count));
    // Skips the option and its values, whatever they look like: after --input, even --output is
    // taken as a file name.
    i += 1 + *count;
    if (option == "--input" || option == "--output") {
      if (values[0].empty()) {
        return Usage(std::string(option) + " is empty");
      }
      (option == "--input" ? parsed.input : parsed.output) = values[0];
    } else if (option == "--quality") {
      const auto quality = parse_whole(values[0], 1, 100);
      if (!quality) {
        return Usage("--quality takes a whole number from 1 to 100, not " + quoted(values[0]));
      }
      parsed.quality = static_cast<int>(*quality);
    } else if (option == "--size") {
      // The upper bound also keeps both sides within int, which resample_bilinear narrows them to.
      const auto width = parse_whole(values[0], 1, largest_side);
      const auto height = parse_whole(values[1], 1, largest_side);
      if (!width || !height) {
        return Usage("--size takes two whole numbers from 1 to " + std::to_string(largest_side) +
                     ", not " + quoted(values[0]) + " " + quoted(values[1]));
      }
      parsed.frame = {*width, *height};
    } else if (option == "--pixel-size") {
      const auto x = parse_number(values[0]);
      const auto y = parse_number(values[1]);
      if (!x || !y || *x <= 0 || *y <= 0) {
        return Usage("--pixel-size takes two positive numbers (microns per pixel), not " +
                     quoted(values[0]) + " " + quoted(values[1]));
      }
      parsed.pixel_size = PixelSize{*x, *y};
    } else if (option == "--matrix") {
      double coefficients[6];
      for (std::size_t k = 0; k < 6; ++k) {
        const auto value = parse_number(values[k]);
        if (!value) {
          return Usage("--matrix takes six numbers A B C D E F, not " + quoted(values[k]));
        }
        coefficients[k] = *value;
      }
      parsed.matrix = {coefficients[0], coefficients[1], coefficients[2],
                       coefficients[3], coefficients[4], coefficients[5]};
      // Only whether an inverse exists matters here; the inverse itself is dropped and parsed
      // keeps the forward map.
      if (!invert(parsed.matrix)) {
        return Usage("the matrix cannot be inverted (A E - B D is 0)");
      }
    } else {
      // --progress is the one option left; another one added to value_count needs a branch above,
      // or it would end up here.
      parsed.progress = true;
    }
  }
  for (const std::string_view required : {"--input", "--output", "--size", "--matrix"}) {
    if (!seen.contains(required)) {
      return Usage(std::string(required) + " is missing");
    }
  }
  return parsed;
}

}  // namespace halvo::slide_writer

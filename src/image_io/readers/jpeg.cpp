// JPEG through libjpeg-turbo (https://libjpeg-turbo.org; the format is ITU-T T.81 with the JFIF
// and Adobe APP14 conventions for colour). Decoded with the library's default settings: accurate
// integer IDCT and fancy upsampling. Gray files come as 8-bit gray, YCbCr and RGB files as 8-bit
// RGB, CMYK and YCCK files as 8-bit RGB by the plain ink formula (no colour profile). Refused:
// other component layouts, truncated files and corrupt entropy-coded data (libjpeg only warns about
// those and fills the rest with gray), and progressive files with an absurd number of scans.
//
// libjpeg reports errors by longjmp. Each setjmp sits in a small function whose locals are
// trivially destructible, so the jump never skips a destructor; the decompressor and the buffers
// live in the caller.
#include <cstdio>  // jpeglib.h uses FILE and size_t without declaring them
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <string>
#include <vector>

#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "JPEG";

// Each scan of a progressive file is a pass over the whole image, so a small file with many
// thousand tiny scans would take minutes to decode. Encoders write about ten.
constexpr int max_scans = 1000;

constexpr unsigned max_sample = 255;
constexpr std::size_t cmyk_channels = 4;

struct ErrorManager {
  jpeg_error_mgr pub;  // first member: libjpeg hands the callbacks a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

ErrorManager& manager_of(j_common_ptr info) { return *reinterpret_cast<ErrorManager*>(info->err); }

// Keeps the text of the latest message instead of printing it.
void collect_message(j_common_ptr info) {
  (*info->err->format_message)(info, manager_of(info).message);
}

[[noreturn]] void stop_decoding(j_common_ptr info) {
  collect_message(info);
  std::longjmp(manager_of(info).jump, 1);
}

// Warnings that mean pixel data is missing or damaged; libjpeg would go on with made-up data.
bool means_bad_data(int message_code) {
  switch (message_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      return true;
    default:
      return false;
  }
}

// level < 0 is a warning, level >= 0 a trace message. Harmless warnings (unknown JFIF revision,
// stray bytes between markers) are counted and otherwise ignored.
void handle_message(j_common_ptr info, int level) {
  if (level >= 0) {
    return;
  }
  collect_message(info);
  if (means_bad_data(info->err->msg_code)) {
    std::longjmp(manager_of(info).jump, 1);
  }
  ++info->err->num_warnings;
}

void limit_scans(j_common_ptr info) {
  if (!info->is_decompressor) {
    return;
  }
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > max_scans) {
    std::snprintf(manager_of(info).message, JMSG_LENGTH_MAX, "more than %d scans", max_scans);
    std::longjmp(manager_of(info).jump, 1);
  }
}

// The decompressor with its error and progress managers; destroyed on every path.
struct Decompressor {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  jpeg_progress_mgr progress{};

  Decompressor() {
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = stop_decoding;
    errors.pub.emit_message = handle_message;
    errors.pub.output_message = collect_message;
    progress.progress_monitor = limit_scans;
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  // Safe on a half-created decompressor: it frees only what was allocated.
  ~Decompressor() { jpeg_destroy_decompress(&info); }
};

failure::Error jpeg_failure(const Decompressor& decompressor) {
  return failure::decoding_error(std::string(format_name), decompressor.errors.message);
}

bool read_header(Decompressor& decompressor, std::span<const std::uint8_t> file_bytes) {
  if (setjmp(decompressor.errors.jump) != 0) {
    return false;
  }
  jpeg_create_decompress(&decompressor.info);
  decompressor.info.progress = &decompressor.progress;  // set after create, which clears it
  jpeg_mem_src(&decompressor.info, file_bytes.data(),
               static_cast<unsigned long>(file_bytes.size()));
  // With require_image TRUE a tables-only stream is an error, and a memory source never suspends.
  jpeg_read_header(&decompressor.info, TRUE);
  return true;
}

bool start_decompress(Decompressor& decompressor, J_COLOR_SPACE out_space,
                      std::uint64_t max_memory) {
  if (setjmp(decompressor.errors.jump) != 0) {
    return false;
  }
  decompressor.info.out_color_space = out_space;
  // The library has no backing store, so this caps its own buffers (a progressive file keeps
  // every coefficient of the image) instead of swapping to disk.
  decompressor.info.mem->max_memory_to_use = static_cast<long>(max_memory);
  jpeg_start_decompress(&decompressor.info);
  return true;
}

// CMYK as the file stores it to RGB. Adobe's writers store the inks inverted (255 = no ink) and
// libjpeg returns them as stored, so an inverted value is the share of light the ink lets through.
void cmyk_row_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, cmyk += cmyk_channels, rgb += 3) {
    const auto light = [&](int channel) {
      const unsigned value = cmyk[channel];
      return inverted ? value : max_sample - value;
    };
    const unsigned key = light(3);
    for (int channel = 0; channel < 3; ++channel) {
      // Rounded to nearest; an exact half cannot occur as 255 is odd.
      rgb[channel] =
          static_cast<std::uint8_t>((light(channel) * key + max_sample / 2) / max_sample);
    }
  }
}

// Reads every row into `pixels`; when `cmyk_row` is given, rows go through it and are converted.
bool read_rows(Decompressor& decompressor, std::uint8_t* pixels, std::size_t row_bytes,
               JSAMPLE* cmyk_row) {
  if (setjmp(decompressor.errors.jump) != 0) {
    return false;
  }
  jpeg_decompress_struct& info = decompressor.info;
  while (info.output_scanline < info.output_height) {
    std::uint8_t* const target = pixels + std::size_t{info.output_scanline} * row_bytes;
    JSAMPROW row = cmyk_row != nullptr ? cmyk_row : target;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      std::snprintf(decompressor.errors.message, JMSG_LENGTH_MAX, "no row decoded");
      return false;
    }
    if (cmyk_row != nullptr) {
      cmyk_row_to_rgb(cmyk_row, target, info.output_width, info.saw_Adobe_marker != 0);
    }
  }
  jpeg_finish_decompress(&info);
  return true;
}

struct OutputChoice {
  J_COLOR_SPACE out_space;
  PixelLayout layout;
  int components;  // what libjpeg delivers per pixel
};

failure::Result<OutputChoice> choose_output(const jpeg_decompress_struct& info) {
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      return OutputChoice{JCS_GRAYSCALE, PixelLayout::gray8, 1};
    case JCS_YCbCr:
    case JCS_RGB:
      return OutputChoice{JCS_RGB, PixelLayout::rgb8, 3};
    case JCS_CMYK:
    case JCS_YCCK:  // libjpeg turns YCCK into CMYK
      return OutputChoice{JCS_CMYK, PixelLayout::rgb8, static_cast<int>(cmyk_channels)};
    default:
      return tl::unexpected(failure::decoding_error(
          std::string(format_name),
          "unsupported colour space with " + std::to_string(info.num_components) + " components"));
  }
}

// Whether the entropy-coded data left after the first scan header can hold the image at all. In a
// sequential Huffman-coded file every block of every component is coded, and a block takes at
// least two bits (a DC difference and an end of block or a last coefficient, each at least a
// one-bit code); a file short of that cannot be a complete image, and refusing it here spares
// allocating its pixels. Progressive files (an end-of-band run codes thousands of blocks in a few
// bits, and scans may be missing) and arithmetic-coded ones (a likely decision costs a fraction of
// a bit) have no such cheap bound.
bool can_hold_image(const jpeg_decompress_struct& info) {
  if (info.progressive_mode != 0 || info.arith_code != 0) {
    return true;
  }
  constexpr std::uint64_t least_bits_per_block = 2;
  std::uint64_t least_bits = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    least_bits += std::uint64_t{component.width_in_blocks} * component.height_in_blocks *
                  least_bits_per_block;
  }
  constexpr std::uint64_t bits_per_byte = 8;
  return least_bits <= std::uint64_t{info.src->bytes_in_buffer} * bits_per_byte;
}

}  // namespace

failure::Result<DecodedImage> read_jpeg(std::span<const std::uint8_t> file_bytes,
                                        const Limits& limits) {
  Decompressor decompressor;
  if (!read_header(decompressor, file_bytes)) {
    return tl::unexpected(jpeg_failure(decompressor));
  }
  const jpeg_decompress_struct& info = decompressor.info;
  const failure::Result<OutputChoice> output = choose_output(info);
  if (!output) {
    return tl::unexpected(output.error());
  }
  if (auto within =
          check_limits(info.image_width, info.image_height, output->layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  if (!can_hold_image(info)) {
    return tl::unexpected(failure::decoding_error(
        std::string(format_name), "the header claims more pixels than the file can hold"));
  }
  if (!start_decompress(decompressor, output->out_space, limits.max_decoded_bytes)) {
    return tl::unexpected(jpeg_failure(decompressor));
  }
  if (info.output_width != info.image_width || info.output_height != info.image_height ||
      info.output_components != output->components) {
    return tl::unexpected(
        failure::decoding_error(std::string(format_name), "unexpected output geometry"));
  }
  DecodedImage image = make_decoded_image(info.image_width, info.image_height, output->layout);
  const std::size_t row_bytes = std::size_t{info.image_width} * channel_count(output->layout);
  std::vector<JSAMPLE> cmyk_row;
  if (output->out_space == JCS_CMYK) {
    cmyk_row.resize(std::size_t{info.image_width} * cmyk_channels);
  }
  if (!read_rows(decompressor, image.samples8().data(), row_bytes,
                 cmyk_row.empty() ? nullptr : cmyk_row.data())) {
    return tl::unexpected(jpeg_failure(decompressor));
  }
  return image;
}

}  // namespace halvo::image_io

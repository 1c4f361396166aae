// OpenEXR through the OpenEXR library (https://openexr.com/en/latest/OpenEXRFileLayout.html; a
// magic number and version, a header of typed attributes, an offset table, then compressed
// scan-line or tile chunks). The image is the header's data window, read from the file's bytes
// through a stream over memory. Files with R, G and B channels come as 32-bit float RGB, or RGBA
// with an A channel; a luminance-only file (Y, optionally A) comes as RGB with three equal
// channels. Half and unsigned-int samples are widened to float. Of a multi-part file the first
// part is read; scan lines or tiles, any compression the library knows. Refused: other channel
// sets (chroma, layers without plain R G B, subsampled colour), deep data, and damaged or
// truncated files.
//
// The library reports errors by exceptions; they are caught in read_exr and become values.
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfTileDescription.h>
#include <ImfVersion.h>

#include <cstring>
#include <exception>
#include <string>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "OpenEXR";

constexpr std::size_t magic_and_version_size = 8;
constexpr std::uint64_t offset_table_entry_size = 8;
constexpr std::size_t alpha_channel = 3;
constexpr std::uint32_t multi_part_flag = 0x1000;

failure::Error exr_failure(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

// The file's bytes as the library's input stream. Its protocol asks read() to throw when the data
// runs out; read_exr catches that like every other library exception.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes)
      : Imf::IStream("memory"), bytes_(bytes) {}

  bool read(char out[], int count) override {
    if (count < 0 || position_ > bytes_.size() ||
        static_cast<std::size_t>(count) > bytes_.size() - position_) {
      throw Iex::InputExc("unexpected end of file");
    }
    if (count == 0) {
      return position_ < bytes_.size();  // no memcpy from an empty span's null pointer
    }
    std::memcpy(out, bytes_.data() + position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  // Any position is accepted; reading beyond the end then fails.
  void seekg(std::uint64_t position) override { position_ = position; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// Which channels are read and where they go.
struct ChannelPlan {
  PixelLayout layout;
  bool luminance;  // Y read into R, then copied to G and B
  bool alpha;
};

bool has_full_resolution(const Imf::ChannelList& channels, const char* name) {
  const Imf::Channel* channel = channels.findChannel(name);
  return channel != nullptr && channel->xSampling == 1 && channel->ySampling == 1;
}

failure::Result<ChannelPlan> plan_channels(const Imf::Header& header) {
  const Imf::ChannelList& channels = header.channels();
  const bool alpha = has_full_resolution(channels, "A");
  const PixelLayout layout = alpha ? PixelLayout::rgba32f : PixelLayout::rgb32f;
  if (has_full_resolution(channels, "R") && has_full_resolution(channels, "G") &&
      has_full_resolution(channels, "B")) {
    return ChannelPlan{layout, false, alpha};
  }
  const bool has_chroma =
      channels.findChannel("RY") != nullptr || channels.findChannel("BY") != nullptr;
  if (has_full_resolution(channels, "Y") && !has_chroma) {
    return ChannelPlan{layout, true, alpha};
  }
  return tl::unexpected(exr_failure("no full-resolution R, G, B or luminance-only channels"));
}

// Scan lines per chunk for each compression; unknown methods are refused later by the library.
int lines_per_chunk(Imf::Compression compression) {
  switch (compression) {
    case Imf::NO_COMPRESSION:
    case Imf::RLE_COMPRESSION:
    case Imf::ZIPS_COMPRESSION:
      return 1;
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      return 32;
    default:
      return 256;
  }
}

std::uint64_t divide_rounding_up(std::uint64_t numerator, std::uint64_t denominator) {
  return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

// The offset table holds one 8-byte entry per chunk; the library allocates it (and per-line
// tables) from the header before reading any pixel, so a header whose table cannot be in the file
// is refused first.
bool chunk_table_fits(const Imf::Header& header, std::uint64_t width, std::uint64_t height,
                      std::size_t file_size) {
  std::uint64_t chunks = 0;
  if (header.hasTileDescription()) {
    const Imf::TileDescription& tiles = header.tileDescription();
    if (tiles.xSize == 0 || tiles.ySize == 0) {
      return false;
    }
    chunks = divide_rounding_up(width, tiles.xSize) * divide_rounding_up(height, tiles.ySize);
  } else {
    chunks = divide_rounding_up(height,
                                static_cast<std::uint64_t>(lines_per_chunk(header.compression())));
  }
  return chunks <= file_size / offset_table_entry_size;
}

std::uint64_t sample_size(Imf::PixelType type) { return type == Imf::HALF ? 2 : 4; }

// Uncompressed samples lie in the file as they are, so the full-resolution channels alone need
// width × height samples each.
bool raw_samples_fit(const Imf::Header& header, std::uint64_t width, std::uint64_t height,
                     std::size_t file_size) {
  if (header.compression() != Imf::NO_COMPRESSION) {
    return true;
  }
  std::uint64_t pixel_size = 0;
  for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
    if (channel.channel().xSampling == 1 && channel.channel().ySampling == 1) {
      pixel_size += sample_size(channel.channel().type);
    }
  }
  // At most 2^32 × 2^32 pixels of a few hundred bytes: computed in 128 bits.
  return static_cast<unsigned __int128>(width) * height * pixel_size <= file_size;
}

// Moves past a null-terminated name; true when the name was empty. Exhausts the cursor when no
// terminator follows.
bool skip_name(ByteCursor& cursor) {
  bool empty = true;
  while (!cursor.exhausted() && cursor.u8() != 0) {
    empty = false;
  }
  return empty;
}

// Walks every header's attributes (name, type name, 32-bit size, value; a header ends with an
// empty name, and the headers of a multi-part file with an empty header). The library allocates
// each value at the size the file states before it reads the value, so a value larger than the
// rest of the file must be refused before the library sees the header.
bool attribute_values_fit(std::span<const std::uint8_t> file_bytes, std::uint32_t version) {
  ByteCursor cursor(file_bytes);
  cursor.seek(magic_and_version_size);
  const bool multi_part = (version & multi_part_flag) != 0;
  for (;;) {
    bool header_empty = true;
    while (!skip_name(cursor)) {
      header_empty = false;
      skip_name(cursor);                           // the type name
      const std::uint32_t size = cursor.u32_le();  // a negative size reads as a huge one
      if (cursor.exhausted() || size > cursor.remaining()) {
        return false;
      }
      cursor.skip(size);
    }
    if (cursor.exhausted()) {
      return false;
    }
    if (!multi_part || header_empty) {
      return true;
    }
  }
}

failure::Result<Imf::Header> read_header(std::span<const std::uint8_t> file_bytes,
                                         MemoryStream& stream) {
  if (file_bytes.size() < magic_and_version_size ||
      !Imf::isImfMagic(reinterpret_cast<const char*>(file_bytes.data()))) {
    return tl::unexpected(exr_failure("not an OpenEXR file (bad magic number)"));
  }
  int version = 0;
  std::memcpy(&version, &file_bytes[4], sizeof version);  // little-endian, as is the host
  if (!attribute_values_fit(file_bytes, static_cast<std::uint32_t>(version))) {
    return tl::unexpected(exr_failure("a header attribute is larger than the file"));
  }
  stream.seekg(magic_and_version_size);
  Imf::Header header;
  header.readFrom(stream, version);
  return header;
}

void read_pixels(Imf::InputFile& file, const ChannelPlan& plan, DecodedImage& image) {
  const Imath::Box2i& window = file.header().dataWindow();
  const std::size_t channels = channel_count(plan.layout);
  const std::size_t x_stride = channels * sizeof(float);
  const std::size_t y_stride = x_stride * image.width;
  float* const pixels = image.samples32f().data();
  const auto slice = [&](std::size_t channel) {
    return Imf::Slice::Make(Imf::FLOAT, pixels + channel, window, x_stride, y_stride);
  };
  Imf::FrameBuffer frame;
  if (plan.luminance) {
    frame.insert("Y", slice(0));
  } else {
    frame.insert("R", slice(0));
    frame.insert("G", slice(1));
    frame.insert("B", slice(2));
  }
  if (plan.alpha) {
    frame.insert("A", slice(alpha_channel));
  }
  file.setFrameBuffer(frame);
  file.readPixels(window.min.y, window.max.y);
  if (plan.luminance) {
    const std::span<float> samples = image.samples32f();
    for (std::size_t i = 0; i < samples.size(); i += channels) {
      samples[i + 1] = samples[i];
      samples[i + 2] = samples[i];
    }
  }
}

failure::Result<DecodedImage> read_exr_throwing(std::span<const std::uint8_t> file_bytes,
                                                const Limits& limits) {
  MemoryStream stream(file_bytes);
  const failure::Result<Imf::Header> header = read_header(file_bytes, stream);
  if (!header) {
    return tl::unexpected(header.error());
  }
  const Imath::Box2i& window = header->dataWindow();
  const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
  const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
  if (width <= 0 || height <= 0) {
    return tl::unexpected(exr_failure("empty data window"));
  }
  const failure::Result<ChannelPlan> plan = plan_channels(*header);
  if (!plan) {
    return tl::unexpected(plan.error());
  }
  if (auto within =
          check_limits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                       plan->layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  const auto pixel_columns = static_cast<std::uint64_t>(width);
  const auto pixel_rows = static_cast<std::uint64_t>(height);
  if (!chunk_table_fits(*header, pixel_columns, pixel_rows, file_bytes.size()) ||
      !raw_samples_fit(*header, pixel_columns, pixel_rows, file_bytes.size())) {
    return tl::unexpected(exr_failure("the header claims more pixels than the file can hold"));
  }
  stream.seekg(0);
  Imf::InputFile file(stream, /*numThreads=*/0);
  if (file.header().dataWindow() != window) {
    return tl::unexpected(exr_failure("inconsistent data window"));
  }
  DecodedImage image = make_decoded_image(static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height), plan->layout);
  read_pixels(file, *plan, image);
  return image;
}

}  // namespace

failure::Result<DecodedImage> read_exr(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  try {
    return read_exr_throwing(file_bytes, limits);
  } catch (const std::exception& error) {
    return tl::unexpected(exr_failure(error.what()));
  } catch (...) {
    return tl::unexpected(exr_failure("unknown library error"));
  }
}

}  // namespace halvo::image_io

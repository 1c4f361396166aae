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
#include <ImfAttribute.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfName.h>
#include <ImfTileDescription.h>
#include <ImfVersion.h>

#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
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

// The library sizes its chunk buffers and decompressors from the whole chunk: a tile of the tile
// description's size, or as many full scan lines as the compression packs into one chunk,
// whatever the data window's height, with every channel of the file. A tiny image can so demand
// far more than its own pixels; the chunk's samples are held to the decoding limit too.
failure::Result<void> check_chunk_size(const Imf::Header& header, std::uint64_t width,
                                       const Limits& limits) {
  std::uint64_t pixel_size = 0;
  for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
    pixel_size += sample_size(channel.channel().type);
  }
  std::uint64_t chunk_width = width;
  auto chunk_height = static_cast<std::uint64_t>(lines_per_chunk(header.compression()));
  if (header.hasTileDescription()) {
    chunk_width = header.tileDescription().xSize;
    chunk_height = header.tileDescription().ySize;
  }
  const unsigned __int128 chunk_bytes =
      static_cast<unsigned __int128>(chunk_width) * chunk_height * pixel_size;
  if (chunk_bytes > limits.max_decoded_bytes) {
    return tl::unexpected(failure::memory_limit_error(
        std::string(format_name), "chunks of " + std::to_string(chunk_width) + " x " +
                                      std::to_string(chunk_height) +
                                      " pixels would need more than the limit of " +
                                      std::to_string(limits.max_decoded_bytes) + " bytes"));
  }
  return {};
}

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

// A null-terminated name of at most Imf::Name::MAX_LENGTH characters, as the library reads it;
// nothing when it is longer or not terminated.
std::optional<std::string> read_name(ByteCursor& cursor) {
  std::string name;
  for (;;) {
    const std::uint8_t c = cursor.u8();
    if (cursor.exhausted() || name.size() > static_cast<std::size_t>(Imf::Name::MAX_LENGTH)) {
      return std::nullopt;
    }
    if (c == 0) {
      return name;
    }
    name.push_back(static_cast<char>(c));
  }
}

// Reads the attributes of the header at the stream's position as Imf::Header::readFrom does
// (name, type name, 32-bit size, value; an empty name ends the header), adding two checks the
// library lacks. It allocates a value at the size the file states before reading it, so a size
// beyond the rest of the file is refused first; and its readers of fixed-size types ignore the
// stated size, so a value whose reader does not take exactly that many bytes is refused too,
// which keeps this walk and every later reading of the header on the same attributes. Leaves the
// stream after the header; true when the header was empty.
failure::Result<bool> check_attributes(std::span<const std::uint8_t> file_bytes,
                                       MemoryStream& stream, int version) {
  ByteCursor cursor(file_bytes);
  cursor.seek(stream.tellg());
  bool empty = true;
  for (;;) {
    const std::optional<std::string> name = read_name(cursor);
    if (!name) {
      return tl::unexpected(exr_failure("unreadable header attribute name"));
    }
    if (name->empty()) {
      break;
    }
    empty = false;
    const std::optional<std::string> type = read_name(cursor);
    const std::uint32_t size = cursor.u32_le();
    if (!type || cursor.exhausted() || size > cursor.remaining() ||
        size > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
      return tl::unexpected(exr_failure("a header attribute is larger than the file"));
    }
    const std::size_t value_start = cursor.position();
    if (Imf::Attribute::knownType(type->c_str())) {
      const std::unique_ptr<Imf::Attribute> value(Imf::Attribute::newAttribute(type->c_str()));
      stream.seekg(value_start);
      value->readValueFrom(stream, static_cast<int>(size), version);
      if (stream.tellg() != value_start + size) {
        return tl::unexpected(exr_failure("a header attribute's size does not match its value"));
      }
    }
    cursor.skip(size);
  }
  stream.seekg(cursor.position());
  return empty;
}

// The header of the first part, read by the library once every header has passed
// check_attributes: the library reads all headers of a multi-part file (they follow one another up
// to an empty one) before it opens the first part.
failure::Result<Imf::Header> read_header(std::span<const std::uint8_t> file_bytes,
                                         MemoryStream& stream) {
  if (file_bytes.size() < magic_and_version_size ||
      !Imf::isImfMagic(reinterpret_cast<const char*>(file_bytes.data()))) {
    return tl::unexpected(exr_failure("not an OpenEXR file (bad magic number)"));
  }
  int version = 0;
  std::memcpy(&version, &file_bytes[4], sizeof version);  // little-endian, as is the host
  const bool multi_part = (static_cast<std::uint32_t>(version) & multi_part_flag) != 0;
  stream.seekg(magic_and_version_size);
  for (bool more = true; more;) {
    const failure::Result<bool> empty = check_attributes(file_bytes, stream, version);
    if (!empty) {
      return tl::unexpected(empty.error());
    }
    more = multi_part && !*empty;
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
  if (auto chunk_within = check_chunk_size(*header, static_cast<std::uint64_t>(width), limits);
      !chunk_within) {
    return tl::unexpected(chunk_within.error());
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

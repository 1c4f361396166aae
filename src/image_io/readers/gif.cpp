// GIF through giflib (https://giflib.sourceforge.net; the format is CompuServe's GIF87a/GIF89a).
// Only the first image of the file is decoded, as a still picture: a canvas of the logical
// screen's size, cleared to transparent black (0, 0, 0, 0), gets the frame at its position
// (clipped to the canvas), de-interlaced, coloured by the frame's own colour map or else the global
// one, with the transparent index of the graphic control extension that precedes it left clear.
// The result is always 8-bit RGBA. Refused: a file without an image, a frame without any colour
// map, a colour index beyond its map, and truncated data.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "GIF";

constexpr std::size_t rgba_channels = 4;
constexpr std::uint8_t opaque = 255;

// An interlaced frame stores rows in four passes: every 8th row from row 0, every 8th from row 4,
// every 4th from row 2, every 2nd from row 1.
struct InterlacePass {
  int first_row;
  int row_step;
};
constexpr InterlacePass interlace_passes[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

// giflib's input callback: copies up to `wanted` bytes, fewer at the end of the file.
int read_from_memory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (wanted <= 0) {
    return 0;
  }
  const std::size_t count =
      std::min(static_cast<std::size_t>(wanted), reader->bytes.size() - reader->position);
  if (count == 0) {
    return 0;  // also keeps memcpy away from an empty span's null pointer
  }
  std::memcpy(out, reader->bytes.data() + reader->position, count);
  reader->position += count;
  return static_cast<int>(count);
}

struct GifClose {
  void operator()(GifFileType* gif) const noexcept {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifClose>;

failure::Error gif_failure(int code) {
  const char* reason = GifErrorString(code);
  return failure::decoding_error(std::string(format_name),
                                 reason != nullptr ? reason : "unknown giflib error");
}

failure::Error gif_failure(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

// Reads one extension record, keeping the transparent index when it is a graphic control block.
failure::Result<void> read_extension(GifFileType* gif, int& transparent_index) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
    return tl::unexpected(gif_failure(gif->Error));
  }
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
    GraphicsControlBlock control{};
    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_ERROR) {
      return tl::unexpected(gif_failure("malformed graphic control extension"));
    }
    transparent_index = control.TransparentColor;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
      return tl::unexpected(gif_failure(gif->Error));
    }
  }
  return {};
}

// Walks the records up to the first image descriptor; returns the transparent index in force
// for that image (-1 for none).
failure::Result<int> skip_to_first_image(GifFileType* gif) {
  int transparent_index = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) {
      return tl::unexpected(gif_failure(gif->Error));
    }
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        return transparent_index;
      case EXTENSION_RECORD_TYPE:
        if (auto read = read_extension(gif, transparent_index); !read) {
          return tl::unexpected(read.error());
        }
        break;
      case TERMINATE_RECORD_TYPE:
        return tl::unexpected(gif_failure("the file holds no image"));
      default:
        return tl::unexpected(gif_failure("unexpected record"));
    }
  }
}

// Where the frame's rows land and which colours they use.
struct Frame {
  int left;
  int top;
  int width;
  int height;
  bool interlaced;
  const ColorMapObject* colours;
  int transparent_index;
};

failure::Result<void> paint_row(const Frame& frame, const std::vector<GifPixelType>& indices,
                                int frame_row, DecodedImage& canvas) {
  const std::int64_t canvas_row = std::int64_t{frame.top} + frame_row;
  if (canvas_row >= canvas.height) {
    return {};
  }
  const std::span<std::uint8_t> pixels = canvas.samples8();
  const std::size_t row_start = static_cast<std::size_t>(canvas_row) * canvas.width;
  for (int x = 0; x < frame.width; ++x) {
    const int index = indices[static_cast<std::size_t>(x)];
    if (index >= frame.colours->ColorCount) {
      return tl::unexpected(gif_failure("colour index outside the colour map"));
    }
    const std::int64_t canvas_column = std::int64_t{frame.left} + x;
    if (canvas_column >= canvas.width || index == frame.transparent_index) {
      continue;
    }
    const GifColorType colour = frame.colours->Colors[index];
    std::uint8_t* pixel =
        &pixels[(row_start + static_cast<std::size_t>(canvas_column)) * rgba_channels];
    pixel[0] = colour.Red;
    pixel[1] = colour.Green;
    pixel[2] = colour.Blue;
    pixel[3] = opaque;
  }
  return {};
}

failure::Result<void> paint_frame(GifFileType* gif, const Frame& frame, DecodedImage& canvas) {
  std::vector<GifPixelType> indices(static_cast<std::size_t>(frame.width));
  const auto read_row = [&](int frame_row) -> failure::Result<void> {
    if (DGifGetLine(gif, indices.data(), frame.width) == GIF_ERROR) {
      return tl::unexpected(gif_failure(gif->Error));
    }
    return paint_row(frame, indices, frame_row, canvas);
  };
  if (frame.width == 0) {
    return {};
  }
  if (frame.interlaced) {
    for (const InterlacePass& pass : interlace_passes) {
      for (int row = pass.first_row; row < frame.height; row += pass.row_step) {
        if (auto read = read_row(row); !read) {
          return read;
        }
      }
    }
    return {};
  }
  for (int row = 0; row < frame.height; ++row) {
    if (auto read = read_row(row); !read) {
      return read;
    }
  }
  return {};
}

}  // namespace

failure::Result<DecodedImage> read_gif(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  MemoryReader reader{file_bytes};
  int open_error = 0;
  const GifHandle gif(DGifOpen(&reader, read_from_memory, &open_error));
  if (!gif) {
    return tl::unexpected(gif_failure(open_error));
  }
  const auto canvas_width = static_cast<std::uint32_t>(gif->SWidth);
  const auto canvas_height = static_cast<std::uint32_t>(gif->SHeight);
  if (auto within =
          check_limits(canvas_width, canvas_height, PixelLayout::rgba8, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  const failure::Result<int> transparent_index = skip_to_first_image(gif.get());
  if (!transparent_index) {
    return tl::unexpected(transparent_index.error());
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
    return tl::unexpected(gif_failure(gif->Error));
  }
  const GifImageDesc& descriptor = gif->Image;
  const ColorMapObject* colours =
      descriptor.ColorMap != nullptr ? descriptor.ColorMap : gif->SColorMap;
  if (colours == nullptr) {
    return tl::unexpected(gif_failure("the image has no colour map"));
  }
  const Frame frame{descriptor.Left,      descriptor.Top, descriptor.Width,  descriptor.Height,
                    descriptor.Interlace, colours,        *transparent_index};
  DecodedImage canvas = make_decoded_image(canvas_width, canvas_height, PixelLayout::rgba8);
  if (auto painted = paint_frame(gif.get(), frame, canvas); !painted) {
    return tl::unexpected(painted.error());
  }
  return canvas;
}

}  // namespace halvo::image_io

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"
#include "image_io/limits.hpp"

namespace halvo::image_io {

using ReadResult = failure::Result<DecodedImage>;

// Opens the file at `path` and decodes it in the format its extension names (see
// format_table.hpp). Errors: input/output (cannot open or read; not a regular file), unsupported
// format, memory limit, decoding; each names `path`. Never blocks on a named pipe or device.
[[nodiscard]] ReadResult read_image(const std::string& path, const Limits& limits = {});

// Decodes bytes already in memory, the format chosen by the extension of `file_name`. Errors name
// no path.
[[nodiscard]] ReadResult decode_image(std::string_view file_name,
                                      std::span<const std::uint8_t> file_bytes,
                                      const Limits& limits = {});

// Reads a whole regular file. Refuses folders, pipes and devices without waiting on them, and a
// file over the reading limit with a memory-limit error.
[[nodiscard]] failure::Result<std::vector<std::uint8_t>> read_file_bytes(
    const std::string& path, const Limits& limits = {});

}  // namespace halvo::image_io

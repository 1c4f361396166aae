#pragma once

// Writing 8-bit RGB images as PNG.
namespace halvo::image_io {}

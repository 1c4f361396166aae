#include "image_io/png_writer.hpp"

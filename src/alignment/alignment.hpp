#pragma once

// Entry loop, moving-image loading and fitting, padded canvases and the offset search.
namespace halvo::alignment {}

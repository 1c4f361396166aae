/*
 * Turns an output write into a shared future.
 */
#include "loading/pending_output.hpp"

#include <system_error>

namespace halvo::loading {

std::shared_future<failure::Result<void>> start_output_write(OutputWrite write) {
  try {
    // Passed by copy, since the deferred fallback still needs `write`.
    return std::async(std::launch::async, write).share();
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(write)).share();
  }
}

}  // namespace halvo::loading

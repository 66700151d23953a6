/*
 * Reads the environment afresh on each call; an unset variable or a value other than exactly
 * "synthetic" means real sources.
 */
#include "capture/capture_source.hpp"

#include <cstdlib>
#include <string_view>

namespace quorvane::capture {

bool capture_is_synthetic() {
  const char* value = std::getenv("QUORVANE_CAPTURE_SOURCE");
  return value && std::string_view(value) == "synthetic";
}

}  // namespace quorvane::capture

/*
 * Joins glibc's untranslated description of an errno value with its number, using a generic phrase
 * for unknown values.
 */
#include "runtime/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorvane {

std::string os_error_text(int error) {
  const char* text = ::strerrordesc_np(error);
  if (text == nullptr) return fmt::format("Unknown error {} (os error {})", error, error);
  return fmt::format("{} (os error {})", text, error);
}

}  // namespace quorvane

/*
 * Reduces a Host value to its name without the port and accepts it only when that name equals one
 * of three loopback spellings byte for byte.
 */
#include "runtime/loopback_host.hpp"

namespace quorvane {

bool loopback_host_allowed(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view value = *host;
  std::string_view name;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    // After the bracket only a port may follow: "[::1]:8080" goes on, "[::1]x" is refused.
    if (close + 1 < value.size() && value[close + 1] != ':') return false;
    name = value.substr(0, close + 1);
  } else {
    name = value.substr(0, value.find(':'));
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace quorvane

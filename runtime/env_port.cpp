#include "runtime/env_port.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "runtime/log.hpp"

namespace quorvane {

std::uint16_t port_from_env(const char* name, std::uint16_t fixed) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fixed;
  std::string_view value(text);
  unsigned port = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || port > 65535) {
    logging::log(logging::Area::App, "{} \"{}\" is not a port; using {}", name, value, fixed);
    return fixed;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace quorvane

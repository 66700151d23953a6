#pragma once
// A TCP port named by an environment variable, for the listeners whose fixed port a second
// instance (a test, another program) may hold. Unset: the fixed port. A value that is not a
// port (decimal, at most 65535) is logged and the fixed port used; 0 means "any free port" to
// listeners that can take one.
#include <cstdint>

namespace quorvane {

std::uint16_t port_from_env(const char* name, std::uint16_t fixed);

}  // namespace quorvane

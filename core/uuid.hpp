#pragma once
#include <string>

namespace quorvane::core {

// A random version-4 UUID, hyphenated lowercase (36 characters), from the kernel's random source.
std::string new_uuid_v4();

}  // namespace quorvane::core

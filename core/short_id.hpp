#pragma once
// The short ids of chapters and tasks: unique within one array, not across the library.
#include <set>
#include <string>

namespace quorvane::core {

// The first 8 characters of a fresh random UUID (lower-case hex), drawn again until it is not
// in `used`; the new id is added to `used`.
std::string new_short_id(std::set<std::string>& used);

}  // namespace quorvane::core

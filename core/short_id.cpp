#include "core/short_id.hpp"

#include "core/uuid.hpp"

namespace quorvane::core {

std::string new_short_id(std::set<std::string>& used) {
  for (;;) {
    std::string id = new_uuid_v4().substr(0, 8);
    if (used.insert(id).second) return id;
  }
}

}  // namespace quorvane::core

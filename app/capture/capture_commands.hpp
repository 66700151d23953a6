#pragma once
// The commands of the capture sources and permissions.
namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::capture {

void register_source_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::capture

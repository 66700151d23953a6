#pragma once
// The page's DevTools commands: the item's log through the filter, the copy into Downloads, the
// items that have a log, and whether the browser extension is in touch.
namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::devtools {

void register_devtools_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::devtools

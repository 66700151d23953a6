#pragma once
// Every event the back end sends to the front end: its name, payload shape and target, and the
// reasons "library:changed" can carry. Senders use these names; tests check them against here.
// The front end's `EventName` and `LibraryChangeReason` types are generated from these tables.
#include <span>
#include <string>
#include <string_view>

namespace quorvane::ipc {

struct EventInfo {
  std::string_view name;
  // Shape in the language of ipc/shape.hpp, keys in written (byte) order: {key: type, ...},
  // alternatives with " | ", and the types text, integer, number, boolean, object, null, true,
  // false, "literal", list of <type>, <type>|null.
  std::string_view payload;
  std::string_view target;   // "all", or the label of the one window it goes to
};

std::span<const EventInfo> event_catalogue();
const EventInfo* find_event(std::string_view name);

// Every reason "library:changed" carries.
std::span<const std::string_view> library_change_reasons();

// The events the back end itself listens to.
std::span<const std::string_view> events_listened_to();

// The events one page sends the others; the back end only fans them out.
std::span<const std::string_view> events_between_pages();

// The same two lists with their payload shapes, for the page's generated types.
std::span<const EventInfo> listened_event_catalogue();
std::span<const EventInfo> page_event_catalogue();

// Names may hold only letters, digits, '-', '/', ':' and '_'; the error text names the refused name.
bool valid_event_name(std::string_view name);
std::string invalid_event_name_error(std::string_view name);

}  // namespace quorvane::ipc

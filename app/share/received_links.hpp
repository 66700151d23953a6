#pragma once
// Share links received from someone else: the link is analysed, the manifest beside the bytes is
// fetched and checked against the link, and a library item is made that streams from the link;
// later the link can be checked, or its bytes fetched into the library (hashed while written,
// kept only when they match the content address). Every request is preceded by the public-host
// rule and never follows a redirect. What a manifest says (title, names, transcript) is a
// stranger's text: it is stored as text, never as markup.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "share/share_hosts.hpp"

namespace quorvane::share {

struct ReceivedShareLink {
  std::string url;           // trimmed
  std::string sha256;        // lower case
  std::string extension;     // after the key's first ".", lower case
  std::string manifest_url;  // beside the object, under the lower-case sha256
};

core::CoreResult<ReceivedShareLink> parse_received_share_link(std::string_view text);

// Speakers given by name become numeric ids (first appearance, names compared lower-cased) with
// a name map of the non-generic names; none/none for anything but a non-empty array.
std::pair<std::optional<std::string>, std::optional<std::string>> convert_manifest_segments(const nlohmann::json& segments);

// The largest manifest read.
inline constexpr std::size_t kManifestByteCap = 10 * 1024 * 1024;

// The new or existing item of the link's content.
core::CoreResult<core::MediaItem> add_shared_link(core::Store& store, std::string_view url, const HostResolver& resolver);

// True when the link serves, false when its host says it is gone (403, 404, 410).
core::CoreResult<bool> check_shared_alive(core::Store& store, std::string_view id, const HostResolver& resolver);

// Downloads the bytes into the library (bounded by the free space of the library folder and
// ended by a minute without data), keeps them only when they hash to the item's content address,
// and gives the updated item. An item whose file is already there is returned unchanged.
core::CoreResult<core::MediaItem> fetch_shared_bytes(core::Store& store, std::string_view id,
                                                     const HostResolver& resolver);

}  // namespace quorvane::share

#pragma once
// Offload: the local file of a finished, keep-until-revoked share goes, and the item streams from
// its public object URL instead. The bucket copy is looked at first: it must be served at the
// public URL with the local file's length, or the local copy stays.
#include <string_view>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "share/share_hosts.hpp"

namespace quorvane::share {

core::CoreResult<core::MediaItem> offload_local_copy(core::Store& store, std::string_view id,
                                                     const HostResolver& resolver);

}  // namespace quorvane::share

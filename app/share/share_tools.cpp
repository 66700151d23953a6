#include "share/share_tools.hpp"

#include "core/app_state.hpp"
#include "core/media_item.hpp"
#include "share/received_links.hpp"
#include "share/share_commands.hpp"
#include "share/share_media.hpp"
#include "share/share_stop.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

namespace {

Result<core::Store*> store_of(shell::Shell& app) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return fail("the library is not open");
  return state->store.get();
}

template <class T, class ToJson>
ShareTools::Reply reply(core::CoreResult<T> result, ToJson to_json) {
  if (!result) return fail(result.error().text());
  return to_json(*result);
}

}  // namespace

ShareTools share_tools(shell::Shell& app) {
  ShareTools tools;
  tools.share_media = [&app](std::string_view media_id, std::int64_t ttl_days) -> ShareTools::Reply {
    auto store = store_of(app);
    if (!store) return fail(store.error());
    return reply(share_media(app, **store, media_id, ttl_days), share_info_json);
  };
  tools.revoke_share = [&app](std::string_view media_id) -> ShareTools::Reply {
    auto store = store_of(app);
    if (!store) return fail(store.error());
    return reply(revoke_media_share(app, **store, media_id), share_info_json);
  };
  tools.add_shared_link = [&app](std::string_view url) -> ShareTools::Reply {
    auto store = store_of(app);
    if (!store) return fail(store.error());
    auto network = app.state().get<ShareNetwork>();
    auto added = add_shared_link(**store, url, network ? network->resolver : system_resolver());
    if (!added) return fail(added.error().text());
    shell::emit_library_changed(app, "shared-import");
    return core::media_item_json(*added);
  };
  return tools;
}

}  // namespace quorvane::share

#include "commands/search_commands.hpp"

#include <cstdint>

#include "core/app_state.hpp"
#include "core/search.hpp"

namespace quorvane::commands {

void register_search_commands(Dispatcher& dispatcher) {
  // Asynchronous: the dispatcher already runs it as a task, off the calling thread.
  dispatcher.add("search_media", [](CommandContext& ctx) -> Result<nlohmann::ordered_json> {
    auto query = ctx.required<std::string>("query");
    if (!query) return fail(query.error());
    auto limit = ctx.optional<std::uint64_t>("limit");
    if (!limit) return fail(limit.error());
    auto state = ctx.state<core::AppState>();
    if (!state) return fail(state.error());
    auto hits = core::search_media_hybrid(*(*state)->store, nullptr, *query, limit->value_or(core::kDefaultSearchLimit),
                                          /*vector=*/false);
    if (!hits) return fail(hits.error().text());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& hit : *hits) out.push_back(core::search_hit_json(hit));
    return out;
  });
}

}  // namespace quorvane::commands

#include "commands/search_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/replies.hpp"
#include "core/search.hpp"

namespace quorvane::commands {

namespace {

struct SearchArgs {
  std::string query;
  std::optional<std::uint64_t> limit;
};
const auto& record_reader(std::type_identity<SearchArgs>) {
  static const auto reader =
      RecordReader<SearchArgs>("SearchArgs").field("query", &SearchArgs::query).field("limit", &SearchArgs::limit);
  return reader;
}

// Asynchronous: the dispatcher already runs it as a task, off the calling thread.
Reply search_media(CommandContext&, core::Store& store, const SearchArgs& args) {
  auto hits = core::search_media_hybrid(store, nullptr, args.query, args.limit.value_or(core::kDefaultSearchLimit),
                                        /*vector=*/false);
  if (!hits) return fail(hits.error().text());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& hit : *hits) out.push_back(core::search_hit_json(hit));
  return out;
}

}  // namespace

void register_search_commands(Dispatcher& dispatcher) { dispatcher.add("search_media", on_store(search_media)); }

}  // namespace quorvane::commands

/*
 * Keeps two recording preferences, the exclusion list and the long edge, in step between the store
 * and the capture code. The set commands bring input into an accepted form, hand it to capture,
 * store it and reply with the form that was kept; the get commands read the store. At launch
 * install_capture_prefs takes the same values from the store to capture and connects the portal's
 * restore tokens to it. Missing or unreadable stored values fall back to defaults and raise no
 * error.
 */
#include "recording/capture_prefs.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "capture/capture_types.hpp"
#include "capture/wayland_recorder.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_forms/settings_forms.hpp"
#include "commands/replies.hpp"
#include "core/settings.hpp"
#include "core/utf8_text.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

// The stored and exchanged form of an exclusion is the settings record's, so the command reads
// every form that record reads (an object, or an array of bundle id and app).
using ExclusionRecord = json_forms::Exclusion;

namespace {

using commands::CommandContext;
using commands::Reply;
using Json = nlohmann::ordered_json;

// set_quality and install_capture_prefs replace a value outside this list with kDefaultLongEdge.
constexpr std::uint32_t kAllowedLongEdges[] = {1280, 1920, 2560, 3840};

capture::Exclusion from_record(const ExclusionRecord& r) { return {r.bundleId, r.app, r.title, r.enabled}; }

Json to_json(const std::vector<capture::Exclusion>& list) {
  Json out = Json::array();
  for (const auto& e : list) {
    out.push_back(write_record(ExclusionRecord{e.bundle_id, e.app, e.title, e.enabled}));
  }
  return out;
}

// Shared by the commands that write the list. The normalized list goes to capture before it is
// stored, so when the store fails the command reports an error although capture has already been
// given the new list. The caller gets the normalized form back, for its reply.
Result<std::vector<capture::Exclusion>> save_capture_exclusions(core::Store& store,
                                                                std::vector<capture::Exclusion> list) {
  auto normalized = normalize_exclusions(std::move(list));
  capture::apply_capture_exclusions(normalized);
  if (auto stored = core::set_meta(store, "capture_exclusions", to_json(normalized).dump()); !stored) {
    return fail(stored.error().text());
  }
  return normalized;
}

struct ExclusionsArgs {
  std::vector<ExclusionRecord> exclusions;
};
const auto& record_reader(std::type_identity<ExclusionsArgs>) {
  // Built on the first call and kept, so the returned reference stays valid.
  static const auto reader =
      RecordReader<ExclusionsArgs>("ExclusionsArgs").field("exclusions", &ExclusionsArgs::exclusions);
  return reader;
}

struct QualityArgs {
  std::uint32_t longEdge = 0;
};
const auto& record_reader(std::type_identity<QualityArgs>) {
  static const auto reader = RecordReader<QualityArgs>("QualityArgs").field("longEdge", &QualityArgs::longEdge);
  return reader;
}

Reply get_exclusions(CommandContext&, core::Store& store) { return to_json(load_capture_exclusions(store)); }

Reply set_exclusions(CommandContext&, core::Store& store, const ExclusionsArgs& args) {
  std::vector<capture::Exclusion> list;
  for (const auto& r : args.exclusions) list.push_back(from_record(r));
  auto saved = save_capture_exclusions(store, std::move(list));
  if (!saved) return fail(saved.error());
  return to_json(*saved);
}

Reply restore_default_exclusions(CommandContext&, core::Store& store) {
  auto saved = save_capture_exclusions(store, load_capture_exclusions(store));
  if (!saved) return fail(saved.error());
  return to_json(*saved);
}

Reply get_quality(CommandContext&, core::Store& store) { return load_capture_long_edge(store); }

Reply set_quality(CommandContext&, core::Store& store, const QualityArgs& args) {
  // A size that is not allowed is replaced, not rejected: 3000 is stored as 1920, and the reply
  // carries 1920 so the caller can see what took effect.
  const std::uint32_t edge = is_allowed_long_edge(args.longEdge) ? args.longEdge : kDefaultLongEdge;
  capture::set_capture_long_edge(edge);
  if (auto stored = core::set_meta(store, "capture_long_edge", std::to_string(edge)); !stored) {
    return fail(stored.error().text());
  }
  return edge;
}

}  // namespace

bool is_allowed_long_edge(std::uint32_t pixels) {
  return std::ranges::find(kAllowedLongEdges, pixels) != std::end(kAllowedLongEdges);
}

std::vector<capture::Exclusion> normalize_exclusions(std::vector<capture::Exclusion> list) {
  std::vector<capture::Exclusion> out;
  for (auto& e : list) {
    // Trimming comes before the comparison below, so entries that differ only in outer spaces
    // count as the same.
    e.bundle_id = std::string(core::trim_unicode_whitespace(e.bundle_id));
    e.app = std::string(core::trim_unicode_whitespace(e.app));
    if (e.title) {
      e.title = std::string(core::trim_unicode_whitespace(*e.title));
      // A blank title becomes no title, so such an entry equals one that never had a title.
      if (e.title->empty()) e.title.reset();
    }
    // A title alone does not keep an entry; it needs a bundle id or an app.
    if (e.bundle_id.empty() && e.app.empty()) continue;
    // Identity is bundle id, app and title, without the enabled flag. Given ("com.a", "A", on) and
    // then (" com.a ", "A", off), the result is one entry in the first one's place, switched off.
    auto same = std::ranges::find_if(out, [&](const capture::Exclusion& o) {
      return o.bundle_id == e.bundle_id && o.app == e.app && o.title == e.title;
    });
    if (same != out.end()) {
      same->enabled = e.enabled;
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<capture::Exclusion> load_capture_exclusions(core::Store& store) {
  auto text = core::get_meta(store, "capture_exclusions");
  // A failed read and an absent value are treated alike.
  if (!text || !*text) return {};
  auto document = strict_json::parse_noting_duplicates(**text);
  if (!document) return {};
  std::vector<ExclusionRecord> records;
  // Decoded as a whole: one bad record empties the entire list, not just its own entry.
  if (!strict_json::Decoder<std::vector<ExclusionRecord>>::decode(document->value, records,
                                                                   strict_json::Context{&document->duplicates})) {
    return {};
  }
  std::vector<capture::Exclusion> out;
  for (const auto& r : records) out.push_back(from_record(r));
  return out;
}

// Does not check the size against the allowed list: a stored "1000" comes back as 1000, and
// install_capture_prefs is what turns it into 1920 for capture.
std::uint32_t load_capture_long_edge(core::Store& store) {
  auto text = core::get_meta(store, "capture_long_edge");
  if (!text || !*text) return kDefaultLongEdge;
  std::string_view digits = **text;
  // from_chars accepts no plus sign, so "+2560" has to lose it here to be read as 2560.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultLongEdge;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The text is all digits by now, so this catches overflow: "4294967296" is one past the 32-bit
  // range and gives the default.
  if (error != std::errc() || end != digits.data() + digits.size()) return kDefaultLongEdge;
  return value;
}

void install_capture_prefs(core::Store& store) {
  const auto edge = load_capture_long_edge(store);
  // Only the value given to capture is corrected; the stored one stays as it was.
  capture::set_capture_long_edge(is_allowed_long_edge(edge) ? edge : kDefaultLongEdge);
  // The start-up sequence already stored the empty default list when none was stored.
  capture::apply_capture_exclusions(normalize_exclusions(load_capture_exclusions(store)));
  install_portal_token_store(store);
}

void install_portal_token_store(core::Store& store) {
  // One kept choice per kind of source: a screen's token cannot restore a window.
  auto key = [](capture::PortalSource source) {
    return source == capture::PortalSource::Window ? "screencast_restore_token_window" : "screencast_restore_token_monitor";
  };
  // Both callbacks hold the store by reference and run long after this function has returned.
  capture::set_portal_token_store({
      [&store, key](capture::PortalSource source) -> std::optional<std::string> {
        auto value = core::get_meta(store, key(source));
        // A read error looks the same as no token.
        return value && *value ? **value : std::optional<std::string>();
      },
      [&store, key](capture::PortalSource source, const std::string& token) {
        // A token that cannot be stored is logged and nothing more, as the callback returns no
        // result.
        if (auto stored = core::set_meta(store, key(source), token); !stored) {
          logging::log(logging::Area::App, "screen-cast portal: the restore token was not kept: {}",
                       stored.error().text());
        }
      },
  });
}

void register_capture_pref_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("get_capture_exclusions", commands::on_store(get_exclusions));
  dispatcher.add("set_capture_exclusions", commands::on_store(set_exclusions));
  dispatcher.add("restore_default_exclusions", commands::on_store(restore_default_exclusions));
  dispatcher.add("get_capture_quality", commands::on_store(get_quality));
  dispatcher.add("set_capture_quality", commands::on_store(set_quality));
}

}  // namespace quorvane::recording

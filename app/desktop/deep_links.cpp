#include "desktop/deep_links.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "library/item_lifecycle.hpp"
#include "shell/main_window.hpp"

namespace quorvane::desktop {

namespace {

// An absolute URL: a scheme (a letter, then letters, digits, '+', '-', '.'), ':' and at least
// one more character, nothing below a space.
bool is_absolute_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One or more decimal digits after an optional '+', within 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ClipLink> clip_of(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::optional<std::string> media;
  std::optional<std::uint64_t> at;
  std::string_view rest = url.substr(question + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key == "media" && !value.empty()) media = std::string(value);
      if (key == "t") at = parse_position(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!media) return std::nullopt;
  return ClipLink{*media, at};
}

}  // namespace

bool is_linkable_media_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

DeepLinkAction parse_deep_link(const nlohmann::json& payload) {
  if (!payload.is_array()) return {};
  std::vector<std::string_view> urls;
  for (const auto& entry : payload) {
    if (!entry.is_string()) return {};
    const auto& text = entry.get_ref<const std::string&>();
    if (!is_absolute_url(text)) return {};
    urls.push_back(text);
  }
  for (auto url : urls) {
    auto clip = clip_of(url);
    if (clip && is_linkable_media_id(clip->media_id)) return {DeepLinkAction::Kind::OpenClip, *clip};
  }
  return {DeepLinkAction::Kind::FocusMain, {}};
}

void handle_deep_link(shell::Shell& app, const nlohmann::json& payload) {
  const auto action = parse_deep_link(payload);
  switch (action.kind) {
    case DeepLinkAction::Kind::Nothing:
      return;
    case DeepLinkAction::Kind::FocusMain:
      shell::focus_main_window(app);
      return;
    case DeepLinkAction::Kind::OpenClip:
      library::open_clip(app, action.clip.media_id, action.clip.at_ms);
      return;
  }
}

}  // namespace quorvane::desktop

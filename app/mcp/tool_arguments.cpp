/*
 * Reads single members out of a tool's JSON arguments and takes pasted copy tokens apart. The
 * typed readers go through argument_member, so a missing member and arguments that are no object
 * look the same to them. For media ids, raw_media_id picks the text and parse_copy_token splits
 * it; media_id_argument then keeps the clip id and copy_token_moment the moment, each parsing the
 * same text on its own.
 */
#include "mcp/tool_arguments.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace quorvane::mcp {

namespace {

constexpr std::int64_t kMomentLimit = std::int64_t{1} << 53;  // moments stay exact in a JS number

// Any character of the text is Unicode white space.
bool has_unicode_space(std::string_view text) {
  // Steps by whole UTF-8 characters, so a multi-byte space is tested in one piece; a character
  // that trims to nothing is white space.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = core::utf8_char_length(text, at);
    if (core::trim_unicode_whitespace(text.substr(at, length)).empty()) return true;
    at += length;
  }
  return false;
}

// An optional sign, then one or more digits, nothing else; fits 64 bits and stays below 2^53.
std::optional<std::int64_t> parse_moment(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The digits are read as an unsigned magnitude with the sign already removed, because from_chars
  // takes no leading '+' and the lowest signed value has a magnitude one above the highest.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 2^63 is answered directly, since it does not fit the signed type before negation. The 2^53
  // limit applies to the positive side only: "9007199254740992" is refused, "-9007199254740992" is
  // accepted.
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  if (value >= kMomentLimit) return std::nullopt;
  return value;
}

// Empty parts are kept so that the caller can refuse them: "a//b" gives "a", "", "b", and an empty
// body gives one empty part.
std::vector<std::string_view> split_path(std::string_view body) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = body.find('/');
    parts.push_back(body.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    body.remove_prefix(slash + 1);
  }
}

// A float truncated toward zero into the signed 64-bit range.
std::int64_t saturating_trunc(double value) {
  // Converting NaN or an out-of-range double to an integer is undefined, so those cases are
  // settled before the cast. The top is compared with >= because 2^63 itself does not fit, the
  // bottom with < because -2^63 does.
  if (std::isnan(value)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (value >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

// The pointer leads into the arguments and is good only while they live unchanged.
const Json* argument_member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(name);
  return found == arguments.end() ? nullptr : &*found;
}

std::optional<std::string> optional_text(const Json& arguments, std::string_view name) {
  const Json* member = argument_member(arguments, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

Result<std::string> required_text(const Json& arguments, std::string_view name) {
  auto text = optional_text(arguments, name);
  if (!text) return fail(fmt::format("missing required argument: {}", name));
  return std::move(*text);
}

std::optional<bool> optional_bool(const Json& arguments, std::string_view name) {
  const Json* member = argument_member(arguments, name);
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

namespace {

// A non-negative JSON integer (parsed text holds these as unsigned; values built in code may hold
// them as signed).
std::optional<std::uint64_t> non_negative_integer(const Json* member) {
  // is_number_integer is true for signed and unsigned storage alike; the unsigned case is taken
  // first so that values above the signed range survive.
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  const auto value = member->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::uint64_t> optional_count(const Json& arguments, std::string_view name) {
  return non_negative_integer(argument_member(arguments, name));
}

std::optional<std::int64_t> optional_signed(const Json& arguments, std::string_view name) {
  const Json* member = argument_member(arguments, name);
  if (member == nullptr) return std::nullopt;
  // Unsigned values are range-checked first, as the integer test below would accept them as well;
  // 2^63 is absent here, whereas millis_value saturates it.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (!std::in_range<std::int64_t>(value)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> millis_value(const Json& value) {
  std::int64_t ms = 0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    ms = std::in_range<std::int64_t>(number) ? static_cast<std::int64_t>(number) : std::numeric_limits<std::int64_t>::max();
  } else if (value.is_number_integer()) {
    ms = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    ms = saturating_trunc(value.get<double>());
  } else {
    return std::nullopt;
  }
  // Tested after truncation, so -0.5 becomes 0 and is present, while -1 is absent.
  if (ms < 0) return std::nullopt;
  return ms;
}

std::optional<std::int64_t> millis_argument(const Json& arguments, std::string_view name) {
  const Json* member = argument_member(arguments, name);
  if (member == nullptr) return std::nullopt;
  return millis_value(*member);
}

// Unlike the optional readers, this one reports a wrong value instead of treating it as absent:
// null gives none, but 5.0, -1 and 4294967296 fail.
Result<std::optional<std::uint32_t>> u32_argument(const Json& arguments, std::string_view name) {
  const Json* member = argument_member(arguments, name);
  if (member == nullptr || member->is_null()) return std::optional<std::uint32_t>{};
  if (auto value = non_negative_integer(member); value && *value <= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
  }
  return fail(fmt::format("{} must be a u32", name));
}

// Takes the moment off first, then splits the path, then checks the kind. "QO_CHAPTER_ID:a/b@1500"
// becomes a Chapter with clip id "a", id "b" and moment 1500.
CopyToken parse_copy_token(std::string_view text) {
  const CopyToken not_a_token{};
  const std::string_view trimmed = core::trim_unicode_whitespace(text);
  if (trimmed.empty() || has_unicode_space(trimmed)) return not_a_token;

  const auto colon = trimmed.find(':');
  // Without a colon the text is a bare id, unless it holds a '/' or '@', which only have a meaning
  // after a kind.
  if (colon == std::string_view::npos) {
    if (trimmed.find_first_of("/@") != std::string_view::npos) return not_a_token;
    return {CopyToken::Kind::Plain, std::nullopt, std::string(trimmed), std::nullopt};
  }
  std::string_view kind = trimmed.substr(0, colon);
  std::string_view body = trimmed.substr(colon + 1);

  std::optional<std::int64_t> moment;
  // A malformed moment spoils the whole token rather than being dropped. The cut is at the first
  // '@', so "a@1@2" fails on "1@2".
  if (const auto at = body.find('@'); at != std::string_view::npos) {
    moment = parse_moment(body.substr(at + 1));
    if (!moment) return not_a_token;
    body = body.substr(0, at);
  }
  const auto parts = split_path(body);
  for (std::string_view part : parts) {
    if (part.empty()) return not_a_token;
  }
  // The prefix is optional: "CLIP_ID:a" reads like "QO_CLIP_ID:a".
  if (kind.size() >= 3 && kind.starts_with("QO_")) kind.remove_prefix(3);

  if (kind == "CLIP_ID") {
    if (parts.size() != 1) return not_a_token;
    return {CopyToken::Kind::Clip, std::string(parts[0]), std::string(), moment};
  }
  const bool chapter = kind == "CHAPTER_ID";
  if (chapter || kind == "TASK_ID") {
    const auto token_kind = chapter ? CopyToken::Kind::Chapter : CopyToken::Kind::Task;
    // The one-part form names no clip, so clip_id stays empty and media_id_argument passes the raw
    // text on.
    if (parts.size() == 1) return {token_kind, std::nullopt, std::string(parts[0]), moment};
    if (parts.size() == 2) return {token_kind, std::string(parts[0]), std::string(parts[1]), moment};
  }
  return not_a_token;
}

// The choice goes by type, not content: an empty "mediaId" string still wins over "id", while a
// numeric one gives way to it.
std::optional<std::string> raw_media_id(const Json& arguments) {
  if (auto id = optional_text(arguments, "mediaId")) return id;
  return optional_text(arguments, "id");
}

std::optional<std::int64_t> copy_token_moment(const Json& arguments) {
  auto raw = raw_media_id(arguments);
  if (!raw) return std::nullopt;
  const CopyToken token = parse_copy_token(*raw);
  switch (token.kind) {
    case CopyToken::Kind::Clip:
    case CopyToken::Kind::Chapter:
    case CopyToken::Kind::Task:
      return token.moment;
    default:
      return std::nullopt;
  }
}

// "QO_TASK_ID:a/b@1500" yields "a", and "QO_TASK_ID:b" comes back whole because it names no clip.
// Malformed tokens are passed on as well, not refused; the only failure is the absence of both
// strings.
Result<std::string> media_id_argument(const Json& arguments) {
  auto raw = raw_media_id(arguments);
  if (!raw) return fail("missing required argument: mediaId (required: mediaId)");
  CopyToken token = parse_copy_token(*raw);
  const bool names_clip = token.kind == CopyToken::Kind::Clip ||
                          ((token.kind == CopyToken::Kind::Chapter || token.kind == CopyToken::Kind::Task) &&
                           token.clip_id.has_value());
  if (names_clip) return std::move(*token.clip_id);
  return std::move(*raw);
}

}  // namespace quorvane::mcp

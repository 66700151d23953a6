#pragma once
// How the agent tools read their arguments, and the copy tokens the app's "Copy ID" buttons put
// on the clipboard ("QO_CLIP_ID:<clip>", "QO_CHAPTER_ID:<clip>/<chapter>@<ms>",
// "QO_TASK_ID:<clip>/<task>@<ms>"), which agents paste whole into any media id argument.
//
// Every reader looks at one member of the argument object and never changes it. Arguments that
// are not an object read like an object without members: optional ones are absent, required ones
// fail with their own text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::mcp {

using Json = nlohmann::json;

// The member when the arguments are an object that has it; else null.
const Json* argument_member(const Json& arguments, std::string_view name);

// A JSON string, taken as sent; any other type is absent.
std::optional<std::string> optional_text(const Json& arguments, std::string_view name);
// The same; absence fails with "missing required argument: {name}".
Result<std::string> required_text(const Json& arguments, std::string_view name);
// JSON true or false; any other type is absent.
std::optional<bool> optional_bool(const Json& arguments, std::string_view name);
// A non-negative JSON integer; a float (5.0 too), a negative number or another type is absent.
std::optional<std::uint64_t> optional_count(const Json& arguments, std::string_view name);
// A JSON integer that fits a signed 64-bit integer; floats and other types are absent.
std::optional<std::int64_t> optional_signed(const Json& arguments, std::string_view name);
// A millisecond position: any JSON number as a signed 64-bit count (integers saturate, floats are
// truncated toward zero), present only when at least 0.
std::optional<std::int64_t> millis_value(const Json& value);
std::optional<std::int64_t> millis_argument(const Json& arguments, std::string_view name);
// Absent or null: none; a non-negative integer up to 4294967295: its value; anything else fails
// with "{name} must be a u32".
Result<std::optional<std::uint32_t>> u32_argument(const Json& arguments, std::string_view name);

struct CopyToken {
  enum class Kind { Clip, Chapter, Task, Plain, NotAToken };
  Kind kind = Kind::NotAToken;
  std::optional<std::string> clip_id;  // Clip always; Chapter and Task in their two-part form
  std::string id;                      // the chapter or task id; the trimmed text of a Plain id
  std::optional<std::int64_t> moment;  // ms from the clip's start, below 2^53, may be negative
  bool operator==(const CopyToken&) const = default;
};

// Never fails: text that is no well-formed token is NotAToken.
CopyToken parse_copy_token(std::string_view text);

// The text media_id_argument takes: "mediaId" when it is a string, else "id" when it is one.
std::optional<std::string> raw_media_id(const Json& arguments);

// The moment of a Clip, Chapter or Task token passed as the media id; none otherwise.
std::optional<std::int64_t> copy_token_moment(const Json& arguments);

// The clip id of a clip token or of a two-part chapter or task token; any other text unchanged
// (untrimmed). Fails with "missing required argument: mediaId (required: mediaId)".
Result<std::string> media_id_argument(const Json& arguments);

}  // namespace quorvane::mcp

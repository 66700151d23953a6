#pragma once
// The one table of file types by extension. Import and the `media` scheme read different
// columns of it: import gives a library kind only to the types it keeps as media, and the
// scheme names only the types the web views play or read.
#include <string_view>

namespace quorvane::mime {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

struct FileType {
  std::string_view extension;    // lower-case, without the dot
  std::string_view type;         // the MIME type
  std::string_view import_kind;  // "video", "audio" or "image"; empty when import keeps it as a plain file
  bool served;                   // the `media` scheme names this type (else it sends application/octet-stream)
};

// The row of a lower-cased extension, or null.
const FileType* find(std::string_view lowered_extension);

// The first extension of the table with this MIME type (compared exactly); empty when none.
std::string_view extension_for_type(std::string_view type);

// The extension after the last dot of the file name (after the last '/'), lower-cased; empty for
// none, and for a name that only begins with a dot (".hidden").
std::string_view extension_of(std::string_view file_name);

}  // namespace quorvane::mime

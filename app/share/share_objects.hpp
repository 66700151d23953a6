#pragma once
// Names of a share's objects in the bucket and the two public links: the media object's URL and
// the viewer page link. All objects of a share are flat siblings named after the item's content
// hash, so the same bytes shared twice land on the same keys.
#include <string>
#include <string_view>

namespace quorvane::share {

// The public viewer page that reads a share's manifest and media from the bucket. Fixed at build
// time; the page takes b (bucket base without scheme), c (sha256) and e (extension).
inline constexpr std::string_view kShareViewerOrigin = "https://share.quorvane.app";

// The text without its trailing "/" characters (URLs are joined with exactly one).
std::string_view strip_trailing_slashes(std::string_view text);

// The last component of a "/"-separated path, trailing "/" ignored.
std::string_view final_path_component(std::string_view path);

// The text after the last "." of the final path component, lower-cased (A-Z only). Empty when
// there is none, for "..", for a dot-file without another dot (".hidden") and for bytes that are
// not UTF-8.
std::string lowercase_extension(std::string_view path);

// Whether an extension can go into a key and a link as it is: 1 to 8 of a-z and 0-9.
bool plain_extension(std::string_view extension);
// The extension a file is shared under: its own (lowercase_extension) when that is plain or
// empty, else the first one the MIME type is known by ("" when it is known by none). Keys and
// links then need no escaping, and the Worker takes every key.
std::string share_file_extension(std::string_view rel_path, std::string_view mime_type);
// A media key of the form share_object_key makes from a plain (or empty) extension.
bool well_formed_media_key(std::string_view key, std::string_view sha256);

// "<sha256>.<ext>", or the sha256 alone for an empty extension: the media object.
std::string share_object_key(std::string_view sha256, std::string_view extension);
std::string poster_object_key(std::string_view sha256);    // "<sha256>.thumb.jpg"
std::string devtools_object_key(std::string_view sha256);  // "<sha256>.devtools.jsonl"
std::string manifest_object_key(std::string_view sha256);  // "<sha256>.manifest.json"
// A share page of an older layout: never written, still deleted with the share's objects.
std::string legacy_page_object_key(std::string_view sha256);  // "<sha256>.html"

// A key as one URL path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX"
// (the keys this version makes come out unchanged).
std::string url_encoded_key(std::string_view key);

// The base without its trailing "/", then "/", then the key percent-encoded (every byte but
// A-Z, a-z, 0-9, "-", ".", "_" and "~").
std::string public_object_url(std::string_view public_base_url, std::string_view key);
// <viewer origin>/?b=<base without white space, trailing "/" and scheme>&c=<sha256>&e=<ext>;
// the values percent-encoded as query values ("/", ":" and "@" of the base kept).
std::string share_page_url(std::string_view public_base_url, std::string_view sha256, std::string_view extension);

}  // namespace quorvane::share

/*
 * Derives a share's object keys and links from its content hash, file name and base address, by
 * string work alone. The extension comes from the path, or from the MIME type when the path's own
 * cannot stand in a key; it is joined to the hash, and the link builders percent-encode the
 * result. Functions that return a string_view point into their argument, whose text must outlive
 * the result.
 */
#include "share/share_objects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/mime.hpp"
#include "runtime/text.hpp"

namespace quorvane::share {
namespace {

std::string_view without_scheme(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return url;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte but the unreserved ones and `kept` as "%XX".
std::string percent_encode(std::string_view text, std::string_view kept = {}) {
  std::string out;
  for (char c : text) {
    if (unreserved(c) || kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // The cast gives the byte's value from 0 to 255 where char is signed. Encoding goes byte by
      // byte, so a space becomes "%20" and a two-byte character such as "é" becomes "%C3%A9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::string url_encoded_key(std::string_view key) { return percent_encode(key); }

bool plain_extension(std::string_view extension) {
  return !extension.empty() && extension.size() <= 8 && std::ranges::all_of(extension, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string share_file_extension(std::string_view rel_path, std::string_view mime_type) {
  std::string own = lowercase_extension(rel_path);
  // A file without an extension is shared without one; the MIME type is asked only when there is
  // an extension that cannot be used, such as "m p4".
  if (own.empty() || plain_extension(own)) return own;
  return std::string(mime::extension_for_type(mime_type));
}

bool well_formed_media_key(std::string_view key, std::string_view sha256) {
  if (!key.starts_with(sha256)) return false;
  std::string_view rest = key.substr(sha256.size());
  // The rest may hold only one dot, its first character: "<sha256>.mp4" passes, while
  // "<sha256>.thumb.jpg" and "<sha256>.manifest.json" do not, so a sibling object is never taken
  // for the media. A bare trailing dot is refused as well, because an empty extension is not
  // plain.
  return rest.empty() || (rest.starts_with('.') && plain_extension(rest.substr(1)));
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view final_path_component(std::string_view path) {
  std::string_view name = strip_trailing_slashes(path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return name;
}

std::string lowercase_extension(std::string_view path) {
  std::string_view name = final_path_component(path);
  if (name == "..") return "";
  auto dot = name.rfind('.');
  // Position 0 is the dot of a hidden file, not the start of an extension. Only the last dot
  // counts: "a.tar.gz" gives "gz", and "clip." gives an empty text.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return "";
  return ascii_lower(extension);
}

std::string share_object_key(std::string_view sha256, std::string_view extension) {
  if (extension.empty()) return std::string(sha256);
  return fmt::format("{}.{}", sha256, extension);
}

std::string poster_object_key(std::string_view sha256) { return fmt::format("{}.thumb.jpg", sha256); }
std::string devtools_object_key(std::string_view sha256) { return fmt::format("{}.devtools.jsonl", sha256); }
std::string manifest_object_key(std::string_view sha256) { return fmt::format("{}.manifest.json", sha256); }
std::string legacy_page_object_key(std::string_view sha256) { return fmt::format("{}.html", sha256); }

std::string public_object_url(std::string_view public_base_url, std::string_view key) {
  return fmt::format("{}/{}", strip_trailing_slashes(public_base_url), percent_encode(key));
}

std::string share_page_url(std::string_view public_base_url, std::string_view sha256, std::string_view extension) {
  // White space goes first, since a blank at the end would hide the slash before it from the next
  // step.
  std::string_view base = without_scheme(strip_trailing_slashes(trim_ascii(public_base_url)));
  std::string_view origin = strip_trailing_slashes(trim_ascii(kShareViewerOrigin));
  return fmt::format("{}/?b={}&c={}&e={}", origin, percent_encode(base, "/:@"), percent_encode(sha256),
                     percent_encode(extension));
}

}  // namespace quorvane::share

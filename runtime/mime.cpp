/*
 * Looks up file types in one constant table, by extension or by MIME type, and cuts the extension
 * out of a file name. Both lookups scan from the top and compare exactly, so the caller of the
 * extension lookup must pass lower case. What they return points into static storage and stays
 * valid for the whole run.
 */
#include "runtime/mime.hpp"

#include <array>

namespace quorvane::mime {

namespace {

// Row order matters where types repeat: image/jpeg gives "jpg" and image/tiff gives "tif", the
// first row of each.
constexpr std::array<FileType, 22> kTypes{{
    {"mp4", "video/mp4", "video", true},
    {"mov", "video/quicktime", "video", true},
    {"m4v", "video/x-m4v", "video", true},
    {"mkv", "video/x-matroska", "video", false},
    {"avi", "video/x-msvideo", "video", false},
    {"webm", "video/webm", "video", true},
    {"mp3", "audio/mpeg", "audio", true},
    {"wav", "audio/wav", "audio", true},
    {"m4a", "audio/mp4", "audio", true},
    {"aac", "audio/aac", "audio", true},
    {"ogg", "audio/ogg", "audio", true},
    {"flac", "audio/flac", "audio", true},
    {"jpg", "image/jpeg", "image", true},
    {"jpeg", "image/jpeg", "image", true},
    {"png", "image/png", "image", true},
    {"gif", "image/gif", "image", true},
    {"bmp", "image/bmp", "image", false},
    {"tif", "image/tiff", "image", false},
    {"tiff", "image/tiff", "image", false},
    {"webp", "image/webp", "image", true},
    {"heic", "image/heic", "image", false},
    {"json", "application/json", "", true},
}};

}  // namespace

const FileType* find(std::string_view lowered_extension) {
  for (const auto& row : kTypes) {
    if (row.extension == lowered_extension) return &row;
  }
  return nullptr;
}

std::string_view extension_for_type(std::string_view type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row.extension;
  }
  return {};
}

std::string_view extension_of(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  // The directory part goes first, so a dot in "a.b/c" is not taken for the extension's.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // "a.tar.gz" yields "gz"; "name." passes this test and yields an empty extension too.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

}  // namespace quorvane::mime

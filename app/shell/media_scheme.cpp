#include "shell/media_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "runtime/mime.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane {

// ---- body ----

MediaBody::MediaBody(std::string bytes) : size_(bytes.size()), memory_(std::move(bytes)) {}

MediaBody::MediaBody(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(fd), offset_(offset), size_(length) {}

MediaBody::MediaBody(MediaBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      offset_(other.offset_),
      size_(std::exchange(other.size_, 0)),
      done_(std::exchange(other.done_, 0)),
      memory_(std::move(other.memory_)) {}

MediaBody& MediaBody::operator=(MediaBody&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    size_ = std::exchange(other.size_, 0);
    done_ = std::exchange(other.done_, 0);
    memory_ = std::move(other.memory_);
  }
  return *this;
}

MediaBody::~MediaBody() { close_file(); }

void MediaBody::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> MediaBody::read(std::span<char> buffer) {
  const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), remaining());
  if (want == 0) return 0;
  if (fd_ < 0) {
    std::memcpy(buffer.data(), memory_.data() + done_, want);
    done_ += want;
    return want;
  }
  // pread keeps the descriptor's own offset out of it, so reading needs no seek and no lock.
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_ + done_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return fail(fmt::format("Could not read the media file: {}.", std::generic_category().message(errno)));
    }
    if (got == 0) return fail("The media file became shorter while it was being sent.");
    done_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::optional<std::string_view> MediaResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_ci(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

// ---- request path ----

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The path part of a URI: after the scheme and the authority, before the query and the fragment.
std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri;
  const auto colon = uri.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && uri[colon] == ':' &&
      std::all_of(uri.begin(), uri.begin() + colon, is_scheme_char)) {
    rest = uri.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    const auto path_start = rest.find_first_of("/?#", 2);
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as it is, so "100%.json" names the file "100%.json".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A path relative to the library folder that cannot name anything above it. Only whole components
// "." and ".." are refused, so a title such as "Wait... what.mp4" stays playable.
bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto component = path.substr(start, slash - start);
    if (component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// ---- ranges ----

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

enum class RangeKind { Whole, Slice, Unsatisfiable };

struct RangeChoice {
  RangeKind kind = RangeKind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// A header that cannot be understood is ignored (the whole file is sent); one that is understood but
// names no byte of the file is unsatisfiable (416).
RangeChoice choose_range(const std::optional<std::string>& header, std::uint64_t size, std::uint64_t max_slice) {
  if (!header || !visible_ascii(*header) || !header->starts_with("bytes=")) return {};
  const std::string_view ranges = std::string_view(*header).substr(6);
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view before = ranges.substr(0, dash);
  const std::string_view after = ranges.substr(dash + 1);

  RangeChoice choice{RangeKind::Slice, 0, 0};
  if (before.empty()) {  // the last N bytes
    const auto count = parse_u64(after);
    if (!count) return {};
    if (*count == 0 || size == 0) return {RangeKind::Unsatisfiable};
    choice.first = size - std::min(*count, size);
    choice.last = size - 1;
  } else {
    const auto start = parse_u64(before);
    if (!start) return {};
    std::optional<std::uint64_t> end;
    if (!after.empty()) {
      end = parse_u64(after);
      if (!end) return {};
      if (*end < *start) return {};  // an inverted range is invalid, not unsatisfiable
    }
    if (size == 0 || *start >= size) return {RangeKind::Unsatisfiable};
    choice.first = *start;
    choice.last = std::min(end.value_or(size - 1), size - 1);
  }
  max_slice = std::max<std::uint64_t>(max_slice, 1);
  if (choice.last - choice.first >= max_slice) choice.last = choice.first + (max_slice - 1);
  return choice;
}

// ---- file ----


std::optional<std::string> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Where an open descriptor really leads, every symbolic link resolved by the kernel at open time.
std::optional<std::string> opened_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool lies_inside(std::string_view root, std::string_view path) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens a regular file of the library for reading. The file actually opened (after symbolic links)
// must lie inside the canonical library folder, so a link cannot lead the web view anywhere else.
std::optional<OpenedFile> open_library_file(const std::filesystem::path& library_folder, const std::string& relative) {
  const auto root = canonical_path(library_folder);
  if (!root) return std::nullopt;
  UniqueFd root_fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return std::nullopt;

  // Look before opening: opening a FIFO or a device can block or act on the device.
  struct stat st {};
  if (::fstatat(root_fd.get(), relative.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(::openat(root_fd.get(), relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  // The name may have been replaced between the look and the open; judge what was opened.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto real = opened_path(fd.get());
  if (!real || !lies_inside(*root, *real)) return std::nullopt;
  return OpenedFile{fd.release(), static_cast<std::uint64_t>(st.st_size)};
}

MediaResponse not_found() { return MediaResponse{404, {}, MediaBody()}; }

}  // namespace

std::string_view media_content_type(std::string_view file_name) {
  const auto* row = mime::find(ascii_lower(mime::extension_of(file_name)));
  return row != nullptr && row->served ? row->type : mime::kOctetStream;
}

MediaResponse media_scheme_response(const MediaRequest& request, const std::filesystem::path& library_folder) {
  std::string_view path = uri_path(request.uri);
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string relative = percent_decode(path);
  if (!is_valid_utf8(relative) || !safe_relative_path(relative)) return not_found();

  const auto file = open_library_file(library_folder, relative);
  if (!file) return not_found();
  UniqueFd fd(file->fd);  // closed here unless a body takes it
  const std::string type(media_content_type(relative));
  const std::string size_text = std::to_string(file->size);

  const RangeChoice range = choose_range(request.range, file->size, request.max_slice);
  switch (range.kind) {
    case RangeKind::Unsatisfiable:
      return MediaResponse{416, {{"Content-Range", "bytes */" + size_text}}, MediaBody()};
    case RangeKind::Slice: {
      const std::uint64_t length = range.last - range.first + 1;
      MediaResponse response{206,
                             {{"Content-Type", type},
                              {"Accept-Ranges", "bytes"},
                              {"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size_text)},
                              {"Content-Length", std::to_string(length)}},
                             MediaBody(fd.release(), range.first, length)};
      return response;
    }
    case RangeKind::Whole:
      break;
  }
  return MediaResponse{200,
                       {{"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Content-Length", size_text}},
                       MediaBody(fd.release(), 0, file->size)};
}

MediaResponse media_scheme_not_ready() { return MediaResponse{503, {}, MediaBody()}; }

}  // namespace quorvane

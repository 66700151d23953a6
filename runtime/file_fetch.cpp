#include "runtime/file_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "runtime/os_error.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane {
namespace {

bool success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<Fetched, FetchError> fetch_to_file(const FetchRequest& request) {
  UniqueFd file;
  Sha256Stream hash;
  std::uint64_t written = 0;
  std::optional<FetchError> local_error;

  auto open_tmp = [&]() -> bool {
    file.reset(::open(request.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.open()) return true;
    local_error = FetchError{FetchFailure::Create, fmt::format("{}: {}", request.texts.create, os_error_text(errno))};
    return false;
  };

  HttpRequest http{.url = request.url,
                   .connect_timeout = request.connect_timeout,
                   .total_timeout = request.total_timeout,
                   .low_speed_bytes = 1,
                   .low_speed_time = request.stall_timeout,
                   .follow_redirects = true,
                   .redirect_https_only = true};
  HttpSendOptions options;
  options.stop = request.stop;
  options.on_body = [&](int status, std::string_view chunk) -> Status {
    if (!success_status(status)) return {};  // the error page is not kept
    if (!file.open() && !open_tmp()) return fail(local_error->text);
    if (request.cancelled && request.cancelled()) {
      local_error = FetchError{FetchFailure::Cancelled, "cancelled"};
      return fail(local_error->text);
    }
    if (request.size_cap && written + chunk.size() > *request.size_cap) {
      local_error = FetchError{FetchFailure::Write, fmt::format("{}: the file is larger than {} MiB", request.texts.write,
                                                                whole_mib(*request.size_cap))};
      return fail(local_error->text);
    }
    hash.update(chunk);
    written += chunk.size();
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::write(file.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        local_error = FetchError{FetchFailure::Write, fmt::format("{}: {}", request.texts.write, os_error_text(errno))};
        return fail(local_error->text);
      }
      done += static_cast<std::size_t>(n);
    }
    if (request.on_written) request.on_written(written);
    return {};
  };

  auto response = send(http, options);
  if (!response) {
    if (local_error) return std::unexpected(*local_error);
    if (request.stop.stop_requested()) return std::unexpected(FetchError{FetchFailure::Cancelled, "cancelled"});
    const bool started = file.open();
    return std::unexpected(FetchError{started ? FetchFailure::Body : FetchFailure::Request,
                                      fmt::format("{}: {}", started ? request.texts.body : request.texts.request,
                                                  response.error())});
  }
  if (!success_status(response->status)) {
    std::string status = std::to_string(response->status);
    if (request.reason_phrase && !http_reason_phrase(response->status).empty()) {
      status += fmt::format(" {}", http_reason_phrase(response->status));
    }
    return std::unexpected(FetchError{FetchFailure::Http, fmt::format("{} {}", request.texts.http, status)});
  }
  if (!file.open() && !open_tmp()) return std::unexpected(*local_error);  // an empty body
  if (::close(file.release()) != 0) {
    return std::unexpected(FetchError{FetchFailure::Write, fmt::format("{}: {}", request.texts.write, os_error_text(errno))});
  }
  return Fetched{written, lower_hex(hash.finish())};
}

bool model_file_complete(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  return !error && length == size;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

bool https_or_loopback_url(std::string_view url) {
  const std::string lower = ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (authority == host || (authority.starts_with(host) && authority.size() > host.size() && authority[host.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvane

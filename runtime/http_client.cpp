#include "runtime/http_client.hpp"
#include "runtime/quitting.hpp"
#include "runtime/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex overrides_mutex;
HttpOverrides overrides;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::pair<std::string, int>> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string port_text(text.substr(colon + 1));
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5) {
    return std::nullopt;
  }
  int port = std::stoi(port_text);
  if (port <= 0 || port > 65535) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), port};
}

struct Settings {
  std::optional<std::string> ca_file;
  std::vector<HostRoute> routes;
};

// Code overrides first, then the environment's.
Result<Settings> current_settings() {
  Settings settings;
  {
    std::lock_guard lock(overrides_mutex);
    if (overrides.ca_file) settings.ca_file = overrides.ca_file->string();
    settings.routes = overrides.routes;
  }
  if (!settings.ca_file) {
    if (const char* ca = std::getenv("QUORVANE_CA_FILE"); ca && *ca) settings.ca_file = ca;
  }
  if (const char* map = std::getenv("QUORVANE_HOST_MAP"); map && *map) {
    auto routes = parse_host_map(map);
    if (!routes) return fail("QUORVANE_HOST_MAP: " + routes.error());
    settings.routes.insert(settings.routes.end(), routes->begin(), routes->end());
  }
  return settings;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Transfer {
  const HttpSendOptions* options = nullptr;
  std::string body;
  std::FILE* file = nullptr;
  int write_errno = 0;
  bool write_failed = false;
  bool callback_failed = false;
  std::optional<std::string> sink_error;  // what on_body refused the body with
  std::optional<std::string> source_error;  // what the body source failed with
  CURL* easy = nullptr;
  HttpHeaders headers;
  std::optional<std::uint64_t> reported_down;
  std::optional<std::uint64_t> reported_up;

  void report_down(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!options->on_download || reported_down == done) return;
    reported_down = done;
    options->on_download(done, total);
  }
  void report_up(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!options->on_upload || reported_up == done) return;
    reported_up = done;
    options->on_upload(done, total);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (transfer->options->on_body) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // Exceptions must not unwind through libcurl's C frames.
    try {
      auto taken = transfer->options->on_body(static_cast<int>(status), std::string_view(data, length));
      if (!taken) {
        transfer->sink_error = taken.error();
        return 0;
      }
    } catch (...) {
      transfer->sink_error = "the body handler failed";
      return 0;
    }
    return length;
  }
  if (transfer->file) {
    if (std::fwrite(data, 1, length, transfer->file) != length) {
      transfer->write_failed = true;
      transfer->write_errno = errno;
      return 0;
    }
    return length;
  }
  transfer->body.append(data, length);
  return length;
}

std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Exceptions must not unwind through libcurl's C frames.
  try {
    auto got = transfer->options->body_source->read(buffer, size * count);
    if (!got) {
      transfer->source_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  } catch (...) {
    transfer->source_error = "the body source failed";
    return CURL_READFUNC_ABORT;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line = trim_ascii(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    transfer->headers = {};  // a new response begins (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->headers.add(std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1))));
  }
  return size * count;
}

std::optional<std::uint64_t> known(curl_off_t total) {
  if (total <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->options->stop.stop_requested()) return 1;
  // Exceptions must not unwind through libcurl's C frames.
  try {
    if (down_now > 0 || down_total > 0) transfer->report_down(static_cast<std::uint64_t>(down_now), known(down_total));
    if (up_now > 0 || up_total > 0) transfer->report_up(static_cast<std::uint64_t>(up_now), known(up_total));
  } catch (...) {
    transfer->callback_failed = true;
    return 1;
  }
  return 0;
}

std::string curl_text(CURLcode code, const char* buffer) {
  return buffer && *buffer ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

std::string describe_failure(CURLcode code, const char* buffer, const Transfer& transfer,
                             const HttpSendOptions& options) {
  if (transfer.sink_error) return *transfer.sink_error;
  if (transfer.source_error) return *transfer.source_error;
  if (transfer.write_failed && options.output_file) {
    return fmt::format("could not write {}: {}", options.output_file->string(), std::strerror(transfer.write_errno));
  }
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return transfer.callback_failed ? "the progress callback failed" : "request cancelled";
    case CURLE_OPERATION_TIMEDOUT:
      if (std::string_view(buffer).starts_with("Operation too slow")) return "request stalled: " + curl_text(code, buffer);
      return "request timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return "could not connect: " + curl_text(code, buffer);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "secure connection failed: " + curl_text(code, buffer);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid URL: " + curl_text(code, buffer);
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "connection lost: " + curl_text(code, buffer);
    default:
      return "request failed: " + curl_text(code, buffer);
  }
}

// Runs the transfer on a multi handle so a stop request can wake the wait at once.
CURLcode perform(CURL* easy, const std::stop_token& stop, bool& cancelled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    CURLM* raw = multi.get();
    std::stop_callback wake(stop, [raw] { curl_multi_wakeup(raw); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(raw, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(raw, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (curl_multi_poll(raw, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

Result<std::vector<HostRoute>> parse_host_map(std::string_view text) {
  std::vector<HostRoute> routes;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto equals = entry.find('=');
    auto from = equals == std::string_view::npos ? std::nullopt : split_host_port(trim_ascii(entry.substr(0, equals)));
    auto to = equals == std::string_view::npos ? std::nullopt : split_host_port(trim_ascii(entry.substr(equals + 1)));
    if (!from || !to) return fail(fmt::format("invalid host map entry `{}` (expected host:port=host:port)", entry));
    routes.push_back({from->first, from->second, to->first, to->second});
  }
  return routes;
}

void set_http_overrides(HttpOverrides value) {
  std::lock_guard lock(overrides_mutex);
  overrides = std::move(value);
}

Result<HttpResponse> send(const HttpRequest& request, const HttpSendOptions& options) {
  init_curl_once();
  // Once the app quits, no transfer starts (a download begun now would only be cut off).
  if (options.stop.stop_requested() || quitting()) return fail("request cancelled");
  auto settings = current_settings();
  if (!settings) return fail(settings.error());

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return fail("could not start an HTTP request");
  CURL* easy = handle.get();

  Transfer transfer;
  transfer.options = &options;
  transfer.easy = easy;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Slist headers;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is how libcurl sends a header with an empty value.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    has_expect = has_expect || iequals(name, "Expect");
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!has_expect && !append(headers, "Expect:")) return fail("out of memory");

  Slist routes;
  for (const auto& route : settings->routes) {
    if (!append(routes, fmt::format("{}:{}:{}:{}", route.host, route.port, route.to_host, route.to_port))) {
      return fail("out of memory");
    }
  }

  Slist pinned;
  if (request.pin) {
    std::vector<std::string> addresses;
    for (const auto& address : request.pin->addresses) {
      addresses.push_back(address.find(':') != std::string::npos ? "[" + address + "]" : address);
    }
    if (!append(pinned, fmt::format("{}:{}:{}", request.pin->host, request.pin->port, fmt::join(addresses, ",")))) {
      return fail("out of memory");
    }
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (settings->ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings->ca_file->c_str());
  if (routes) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, routes.get());
  if (pinned) curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned.get());

  if (options.body_source) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body_source->size));
    } else {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(options.body_source->size));
      if (request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (options.output_file) {
    transfer.file = std::fopen(options.output_file->c_str(), "wb");
    if (!transfer.file) {
      return fail(fmt::format("could not create {}: {}", options.output_file->string(), std::strerror(errno)));
    }
  }
  // A failed download leaves no half-written file behind.
  auto discard_file = [&] {
    if (!transfer.file) return;
    std::fclose(transfer.file);
    transfer.file = nullptr;
    std::error_code ignored;
    std::filesystem::remove(*options.output_file, ignored);
  };

  bool cancelled = false;
  CURLcode code = perform(easy, options.stop, cancelled);
  if (cancelled || (code == CURLE_ABORTED_BY_CALLBACK && options.stop.stop_requested())) {
    discard_file();
    return fail("request cancelled");
  }
  if (code != CURLE_OK) {
    std::string message = describe_failure(code, error_buffer, transfer, options);
    discard_file();
    return fail(std::move(message));
  }
  if (transfer.file) {
    bool closed = std::fclose(transfer.file) == 0;
    int close_errno = errno;
    transfer.file = nullptr;
    if (!closed) {
      std::error_code ignored;
      std::filesystem::remove(*options.output_file, ignored);
      return fail(fmt::format("could not write {}: {}", options.output_file->string(), std::strerror(close_errno)));
    }
  }

  // The last progress call may come before the final bytes; finish the count here.
  try {
    curl_off_t downloaded = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (downloaded > 0) transfer.report_down(static_cast<std::uint64_t>(downloaded), known(length));
    if (!request.body.empty()) transfer.report_up(request.body.size(), request.body.size());
  } catch (...) {
    return fail("the progress callback failed");
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace quorvane

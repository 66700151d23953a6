/*
 * Answers web view requests for the embedded page files and for library media. A page file is
 * looked up, unpacked and finished inside its handler. A media request is read on the main thread,
 * its response is built on the blocking pool when there is one, and the finish is posted back to
 * the main thread. Media handlers find their shell through one shared pointer, which registering
 * sets and unregistering clears, so a context has to stay alive while it is registered.
 */
#include "shell/gtk_schemes.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "frontend/embedded_assets.hpp"
#include "shell/media_scheme.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kAppScheme = "quorvane";
// Answers up to this size are handed to WebKit from memory; larger ones stream through a pipe.
constexpr uint64_t kInMemoryBody = 4u << 20;

// WebKit keeps the first handler registered for a scheme for the life of the process, so the
// handlers are registered once and find the shell that serves now here (a later shell in the
// same process would otherwise be answered from a destroyed one).
std::mutex current_mutex;
// Not owned, and guarded by current_mutex. While it is null, media requests are refused but page
// files are still served.
SchemeContext* current = nullptr;

SchemeContext* current_context() {
  std::lock_guard lock(current_mutex);
  return current;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string bytes = decompress_asset(*asset);
  // g_bytes_new copies the text, so the local string may go when this function returns while
  // WebKit is still reading. The two unrefs below drop only this function's own references.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  std::string mime(asset->mime_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Small bodies are read into memory; large ones are pumped through a pipe on the blocking pool
// so a long recording is never held whole.
GInputStream* body_stream(TaskRuntime* runtime, const std::shared_ptr<MediaResponse>& response) {
  // A body of exactly 4,194,304 bytes still goes through memory; one byte more takes the pipe.
  // Without a runtime every size is read into memory, as nothing could fill the pipe while WebKit
  // drains it.
  if (response->body.size() <= kInMemoryBody || runtime == nullptr) {
    std::string bytes(response->body.size(), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = response->body.read(std::span<char>(bytes.data() + done, bytes.size() - done));
      if (!n || *n == 0) break;
      done += *n;
    }
    // A read that fails or ends early stops the loop, and this cuts off the unfilled zeros: 600
    // bytes read of 1,000 leave a 600-byte stream.
    bytes.resize(done);
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return g_memory_input_stream_new();
  // The captured response keeps the body open after finish_media has let go of its own reference.
  // A full pipe blocks the write, so the file is read no faster than the page takes it.
  runtime->spawn_blocking([response, write_fd = fds[1]] {
    char buffer[1 << 16];
    for (;;) {
      auto n = response->body.read(buffer);
      if (!n || *n == 0) break;
      size_t written = 0;
      while (written < *n) {
        // A write may accept only part of the buffer. If 4,096 of 65,536 bytes go out, the next
        // call starts at offset 4,096 with 61,440 left.
        ssize_t w = ::write(write_fd, buffer + written, *n - written);
        if (w <= 0) {
          ::close(write_fd);
          return;  // the page stopped reading
        }
        written += static_cast<size_t>(w);
      }
    }
    ::close(write_fd);
  });
  // TRUE makes the stream close the read end. The write end belongs to the pump, which closes it
  // on both of its ways out; that close is how the reader sees the end.
  return g_unix_input_stream_new(fds[0], TRUE);
}

// Runs on the main thread, once per request, because it gives up the request reference taken in
// serve_media and the stream reference made by body_stream.
void finish_media(WebKitURISchemeRequest* request, const MediaResponse& response, GInputStream* stream) {
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type;
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
  }
  // The page's own origin may read library files (thumbnails, waveforms, range reads).
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quorvane://localhost");
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  // Set after the headers, which would otherwise replace it.
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_object_unref(request);
}

void serve_media(WebKitURISchemeRequest* request, gpointer) {
  SchemeContext* context = current_context();
  if (context == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closing");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Everything needed from the request is copied here, on the main thread, so the pool thread only
  // carries the pointer along.
  MediaRequest media{webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET",
                     webkit_uri_scheme_request_get_uri(request), std::nullopt};
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) media.range = range;
  }
  auto folder = context->library_folder ? context->library_folder() : std::nullopt;
  // The handler returns before the answer exists; this reference keeps the request alive until
  // finish_media.
  g_object_ref(request);
  Shell* shell = &context->shell;
  TaskRuntime* runtime = context->runtime;
  auto work = [shell, runtime, request, media, folder]() mutable {
    auto response = std::make_shared<MediaResponse>(folder ? media_scheme_response(media, *folder) : media_scheme_not_ready());
    GInputStream* stream = body_stream(runtime, response);
    // WebKit is called on the main thread only. For a large body the pump may already be filling
    // the pipe by then.
    shell->post_main([request, response, stream] { finish_media(request, *response, stream); });
  };
  if (runtime) {
    runtime->spawn_blocking(std::move(work));
  } else {
    work();
  }
}

}  // namespace

void register_page_schemes(SchemeContext& context) {
  {
    std::lock_guard lock(current_mutex);
    // Set on every call, while the registration below happens once per process; a second shell
    // therefore only swaps the context.
    current = &context;
  }
  static std::once_flag registered;
  std::call_once(registered, [] {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kAppScheme, &serve_asset, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(web, "media", &serve_media, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // CORS has to be enabled for the page, whose origin is the other scheme, to fetch media
    // answers.
    for (const char* scheme : {kAppScheme, "media"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
  });
}

void unregister_page_schemes(SchemeContext& context) {
  std::lock_guard lock(current_mutex);
  // An older shell that goes after a newer one has registered must not clear the newer context:
  // register A, register B, unregister A leaves B serving.
  if (current == &context) current = nullptr;
}

}  // namespace quorvane::shell

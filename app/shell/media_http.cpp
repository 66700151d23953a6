#include "shell/media_http.hpp"

#include <httplib.h>
#include <strings.h>

#include <limits>
#include <memory>

#include "runtime/body_limit.hpp"
#include "runtime/request_guard.hpp"
#include "shell/invoke_key.hpp"
#include "shell/media_scheme.hpp"

namespace quorvane::shell {

namespace {

constexpr std::string_view kRoutePrefix = "/media/";

// media_scheme_response alone decides what a Range header means. cpp-httplib parses the header
// itself and, once a handler has answered, cuts its parsed ranges out of whatever body it was
// given: a slice would be sliced again under a second Content-Range. Forgetting its parse makes it
// send our answer as it is. The request object is the server's own mutable one; handlers only
// see it through const.
void forget_parsed_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

}  // namespace

void serve_media_over_http(const httplib::Request& req, httplib::Response& res, const std::string& key,
                           const std::optional<std::filesystem::path>& library_folder, MediaSlices slices) {
  forget_parsed_ranges(req);
  if (!invoke_key_matches(key, req.get_param_value("key"))) {
    res.status = 403;
    return;
  }
  // The raw target keeps the path's percent-encoding, which the scheme handler decodes itself.
  std::string target = req.target.substr(0, req.target.find('?'));
  MediaRequest request{req.method, "media://localhost/" + target.substr(kRoutePrefix.size()),
                       req.has_header("Range") ? std::optional(req.get_header_value("Range")) : std::nullopt};
  if (slices == MediaSlices::Whole) request.max_slice = std::numeric_limits<std::uint64_t>::max();
  auto answer = std::make_shared<MediaResponse>(library_folder ? media_scheme_response(request, *library_folder)
                                                               : media_scheme_not_ready());
  res.status = answer->status;
  // The windowed shell's page (its own origin) reads these too.
  res.set_header("Access-Control-Allow-Origin", "quorvane://localhost");
  std::string type = "application/octet-stream";
  if (auto content_type = answer->header("Content-Type")) type = std::string(*content_type);
  for (const auto& [name, value] : answer->headers) {
    // The body provider sets these two itself.
    if (strcasecmp(name.c_str(), "Content-Type") != 0 && strcasecmp(name.c_str(), "Content-Length") != 0) {
      res.set_header(name, value);
    }
  }
  if (answer->body.size() == 0) return;
  res.set_content_provider(answer->body.size(), type, [answer](size_t, size_t, httplib::DataSink& sink) {
    char buffer[1 << 16];
    auto n = answer->body.read(buffer);
    if (!n || *n == 0) return false;  // a shrunken file: end the answer short rather than pad it
    return sink.write(buffer, *n);
  });
}

void add_media_route(httplib::Server& server, std::function<std::string()> key,
                     std::function<std::optional<std::filesystem::path>()> library_folder, MediaSlices slices) {
  auto serve = [key = std::move(key), library_folder = std::move(library_folder), slices](const httplib::Request& req,
                                                                                         httplib::Response& res) {
    serve_media_over_http(req, res, key(), library_folder ? library_folder() : std::nullopt, slices);
  };
  server.Get(R"(/media/.+)", serve);
  // A Range header cpp-httplib cannot parse (bytes=5-2, items=0-10) is answered 416 before any
  // route runs; for this route such a header is to be ignored, so the request is served after all.
  // Our own 416 carries a Content-Range and is left alone.
  server.set_error_handler(httplib::Server::HandlerWithResponse([serve](const httplib::Request& req, httplib::Response& res) {
    const bool media_route = (req.method == "GET" || req.method == "HEAD") &&
                             req.path.size() > kRoutePrefix.size() && req.path.starts_with(kRoutePrefix);
    if (res.status != 416 || !media_route || res.has_header("Content-Range")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
}

void guard_media_listener(httplib::Server& server) {
  // Only GET /media/ reads nothing but its head: a body method anywhere is answered here unread
  // (without a route of its own cpp-httplib would read a chunked body whole before its 404).
  refuse_unrouted_bodies(server, [](std::string_view path) { return path.starts_with(kRoutePrefix); });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body method's body is left to the catch-all above; any other method may send none.
    return refused_before_routing(req, res, std::numeric_limits<std::size_t>::max()) ? httplib::Server::HandlerResponse::Handled
                                                                                      : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) { end_connection_after_closing_reply(req, res); });
}

}  // namespace quorvane::shell

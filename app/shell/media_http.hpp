#pragma once
// Library files over loopback HTTP, for what cannot load them from the media scheme: WebKitGTK's
// media player fetches only http(s) and blob URLs, and a browser on the test bridge knows no
// custom schemes. The same answers as the scheme; the path after /media/ is the library path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace quorvane::shell {

// The largest slice of one 206 answer: the media scheme's, or the whole range asked for.
// WebKitGTK's player does not always ask again for the bytes after a short slice (playback then
// stops there), and the body is streamed from the file, so its server answers ranges whole.
enum class MediaSlices { Capped, Whole };

// Answers GET /media/<percent-encoded library path>?key=<key> when the key matches; 403 otherwise.
void serve_media_over_http(const httplib::Request& req, httplib::Response& res, const std::string& key,
                           const std::optional<std::filesystem::path>& library_folder,
                           MediaSlices slices = MediaSlices::Capped);

// Registers that route on a server.
void add_media_route(httplib::Server& server, std::function<std::string()> key,
                     std::function<std::optional<std::filesystem::path>()> library_folder,
                     MediaSlices slices = MediaSlices::Capped);

// The rules of a listener that serves only that route, as the windowed app's is: a request with
// two Hosts or two lengths is refused 400, a page behind a rebound name 403, and no body is ever
// read (405 at /media/, 404 elsewhere, 413 for a GET's); a refusal ends its connection.
void guard_media_listener(httplib::Server& server);

}  // namespace quorvane::shell

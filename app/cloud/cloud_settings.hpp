#pragma once
// Where the cloud set-up talks to, and the seams a test replaces: the hosts of the services
// (real ones by default; tests reach loopback fakes under the same names through the HTTP
// client's host map), the OAuth client id, the system browser and the clock every pause of
// the set-up sleeps on.
#include <functional>
#include <string>

#include "runtime/clock.hpp"

namespace quorvane::cloud {

struct CloudSettings {
  // The Cloudflare API host; calls go under "/client/v4".
  std::string cloudflare_api_host = "https://api.cloudflare.com";
  // The Cloudflare dashboard: "/oauth2/auth" and "/oauth2/token".
  std::string cloudflare_dashboard_host = "https://dash.cloudflare.com";
  // The application's public OAuth client id (no client secret is used).
  std::string oauth_client_id = "8c4b7f3e-2d61-4a9e-b0f5-6e13a7d92c48";
  // The Workers platform's shared domain: the Worker is "https://quorvane-share.<sub>.<this>".
  std::string workers_domain = "workers.dev";
  // The public origin of the Backblaze B2 API.
  std::string b2_api_base = "https://api.backblazeb2.com";
  // Opens a URL in the user's browser and waits for the opener to exit.
  std::function<void(const std::string& url)> open_browser;
  // Every pause (back-offs, retries, the health wait) sleeps on this clock.
  Clock* clock = nullptr;
};

// "xdg-open <url>" as a child process (an argument vector, no shell); its exit status and a
// failure to start it are ignored.
void open_in_browser(const std::string& url);

}  // namespace quorvane::cloud

#pragma once
// Cloudflare sign-in: OAuth 2 authorization code with PKCE (S256) in the system browser, the
// loopback listener as redirect target (oauth_listener.hpp), the code exchange, the token
// refresh and the account listing. The session stays in memory (CfState) only.
//
// Only the scopes provisioning uses are requested (accounts, R2 and Workers), plus
// offline_access for the refresh token.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cf_api.hpp"
#include "cloud/cf_session.hpp"
#include "cloud/cloud_settings.hpp"
#include "runtime/http_client.hpp"

namespace quorvane::cloud {

struct CfSignInError {
  enum class Kind { Listener, Timeout, Cancelled, StateMismatch, Network, Other };
  Kind kind = Kind::Other;
  std::string detail;  // Network: the client's text; Other: the token reader's text
  std::string text() const;
};

inline constexpr std::string_view kNoAccount = "No Cloudflare account is available on this login.";
inline constexpr auto kCallbackWait = std::chrono::seconds(300);
inline constexpr auto kTokenTimeout = std::chrono::seconds(30);
inline constexpr std::uint64_t kLongestTokenLifetime = 86400;  // seconds; larger values are clamped

const std::vector<std::string_view>& sign_in_scopes();

struct Pkce {
  std::string verifier;   // 43 characters
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
  std::string state;      // 22 characters
};
Pkce make_pkce();

// The authorize endpoint with its seven query keys in order.
std::string authorize_url(const CloudSettings& settings, const Pkce& pkce);
std::string token_endpoint(const CloudSettings& settings);

// A token endpoint's reply as a session: "HTTP {status} {reason}: {body cut to 300 bytes}" for a
// refused status, "unexpected token response: {}" for an unreadable body. `expires_in` is
// clamped to a day before it is added; 600 s when absent.
Result<CfSession> read_token_response(const HttpResponse& response, Clock::time_point now);

// Posts the form to the token endpoint (30 s); the session or the sign-in error.
std::expected<CfSession, CfSignInError> request_token(const CloudSettings& settings,
                                                       const std::vector<std::pair<std::string, std::string>>& form);

// A session whose refresh token is kept when the reply has none.
std::expected<CfSession, CfSignInError> refresh_cf_session(const CloudSettings& settings, const CfSession& session);

// The whole sign-in; the accounts (at most 50) or the message text. The dry run answers one mock
// account without listener, browser or network.
Result<std::vector<Account>> connect_cloudflare(const CloudSettings& settings, CfState& state);

}  // namespace quorvane::cloud

/*
 * Signs the user in to Cloudflare with OAuth and PKCE and later renews the session.
 * connect_cloudflare makes the one-time values, opens the loopback listener, sends the browser to
 * authorize_url, trades the returned code for tokens and lists the accounts before storing both in
 * CfState. That exchange and refresh_cf_session share request_token, which posts the form and lets
 * read_token_response turn the reply into a session with an expiry time. Token errors travel as
 * CfSignInError and become plain text in connect_cloudflare.
 */
#include "cloud/cf_sign_in.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cloud/cloud_text.hpp"
#include "cloud/oauth_listener.hpp"
#include "runtime/digest.hpp"

namespace quorvane::cloud {

namespace {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
const auto& record_reader(std::type_identity<TokenResponse>) {
  static const auto reader = RecordReader<TokenResponse>("TokenResponse")
                                 .field("access_token", &TokenResponse::access_token)
                                 .field("refresh_token", &TokenResponse::refresh_token)
                                 .field("expires_in", &TokenResponse::expires_in);
  return reader;
}

// Supplies the words for read_token_response's error: status 503 gives "HTTP 503 Service
// Unavailable", then the start of the body.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Trailing slashes go, so that the paths added by the callers are joined by exactly one.
std::string dashboard(const CloudSettings& settings) {
  return std::string(without_trailing_slashes(settings.cloudflare_dashboard_host));
}

}  // namespace

std::string CfSignInError::text() const {
  switch (kind) {
    case Kind::Listener:
      return "couldn't start the sign-in listener on 127.0.0.1:8976 — is another sign-in already running?";
    case Kind::Timeout: return "timed out waiting for the Cloudflare sign-in to finish";
    case Kind::Cancelled: return "the Cloudflare sign-in was cancelled";
    case Kind::StateMismatch: return "the sign-in response didn't match this request — please try signing in again";
    case Kind::Network: return fmt::format("network problem during Cloudflare sign-in: {}", detail);
    case Kind::Other: return fmt::format("couldn't complete Cloudflare sign-in: {}", detail);
  }
  return detail;
}

const std::vector<std::string_view>& sign_in_scopes() {
  static const std::vector<std::string_view> scopes = {
      "account:read",          // the account list
      "workers:write",         // R2 buckets, their domain and CORS; the workers subdomain
      "workers_scripts:write", // the share Worker's upload and its route
      "offline_access",        // the refresh token
  };
  return scopes;
}

// The verifier is 32 random bytes, 43 characters in unpadded base64url. The challenge hashes that
// text and not the raw bytes, as S256 demands.
Pkce make_pkce() {
  Pkce pkce;
  pkce.verifier = base64url(secure_random_bytes(32));
  pkce.challenge = base64url(digest_bytes(sha256(pkce.verifier)));
  pkce.state = base64url(secure_random_bytes(16));
  return pkce;
}

// Puts the state and the challenge in the query and leaves the verifier out; scopes are joined by
// single spaces, as OAuth expects.
std::string authorize_url(const CloudSettings& settings, const Pkce& pkce) {
  std::string scope;
  for (auto name : sign_in_scopes()) {
    if (!scope.empty()) scope += ' ';
    scope += name;
  }
  return dashboard(settings) + "/oauth2/auth?" +
         form_body({{"response_type", "code"},
                    {"client_id", settings.oauth_client_id},
                    {"redirect_uri", std::string(kRedirectUri)},
                    {"scope", scope},
                    {"state", pkce.state},
                    {"code_challenge", pkce.challenge},
                    {"code_challenge_method", "S256"}});
}

std::string token_endpoint(const CloudSettings& settings) { return dashboard(settings) + "/oauth2/token"; }

// Takes now from the caller, so the expiry lies on the clock that provisioning later compares it
// with. A status outside 200 to 299 is a failure whatever the body says.
Result<CfSession> read_token_response(const HttpResponse& response, Clock::time_point now) {
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("HTTP {} {}: {}", response.status, reason_phrase(response.status),
                            cut_at_char_boundary(response.body, 300)));
  }
  auto token = read_strict<TokenResponse>(response.body);
  if (!token) return fail(fmt::format("unexpected token response: {}", token.error()));
  // A lifetime from the network is clamped before it is added to a time point.
  const std::uint64_t seconds = std::min<std::uint64_t>(token->expires_in.value_or(600), kLongestTokenLifetime);
  // Without expires_in the session ends 600 s after now. The clamp is applied to the unsigned
  // value, so a huge number cannot turn negative in the cast.
  return CfSession{std::move(token->access_token), std::move(token->refresh_token),
                   now + std::chrono::seconds(static_cast<std::int64_t>(seconds))};
}

std::expected<CfSession, CfSignInError> request_token(const CloudSettings& settings,
                                                       const std::vector<std::pair<std::string, std::string>>& form) {
  HttpRequest request;
  request.method = "POST";
  request.url = token_endpoint(settings);
  request.total_timeout = kTokenTimeout;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_body(form);
  auto response = send(request);
  if (!response) return std::unexpected(CfSignInError{CfSignInError::Kind::Network, response.error()});
  // Read after the reply, so the lifetime counts from its arrival.
  const auto now = settings.clock != nullptr ? settings.clock->now() : std::chrono::steady_clock::now();
  auto session = read_token_response(*response, now);
  if (!session) return std::unexpected(CfSignInError{CfSignInError::Kind::Other, session.error()});
  return std::move(*session);
}

// Fails without a request when the session has no refresh token. The session passed in is not
// changed; the caller stores the returned one.
std::expected<CfSession, CfSignInError> refresh_cf_session(const CloudSettings& settings, const CfSession& session) {
  if (!session.refresh_token) return std::unexpected(CfSignInError{CfSignInError::Kind::Other, "no refresh token held"});
  auto renewed = request_token(settings, {{"grant_type", "refresh_token"},
                                          {"refresh_token", *session.refresh_token},
                                          {"client_id", settings.oauth_client_id}});
  // A reply may leave out the refresh token when the old one stays in use. Without this line the
  // next refresh would fail as having none.
  if (renewed && !renewed->refresh_token) renewed->refresh_token = session.refresh_token;
  return renewed;
}

// The state is written at the very end, so a failed or cancelled live sign-in leaves an earlier
// session and its accounts in place.
Result<std::vector<Account>> connect_cloudflare(const CloudSettings& settings, CfState& state) {
  if (state.dry_run()) {
    std::vector<Account> mock{{"dry-run-account", "Demo Space"}};
    // No session is set: a dry provisioning run returns before it looks for one.
    state.replace_accounts(mock);
    return mock;
  }
  const Pkce pkce = make_pkce();
  // Bound before the browser opens, so the redirect finds the port listening. It gets the same
  // state that goes into the URL.
  auto listener = OAuthListener::bind(pkce.state);
  if (!listener) return fail(CfSignInError{CfSignInError::Kind::Listener, {}}.text());
  const std::string url = authorize_url(settings, pkce);
  if (settings.open_browser) {
    settings.open_browser(url);
  } else {
    open_in_browser(url);
  }
  auto callback = listener->wait(kCallbackWait);
  if (callback.end == CallbackEnd::TimedOut) return fail(CfSignInError{CfSignInError::Kind::Timeout, {}}.text());
  if (callback.end == CallbackEnd::Cancelled) return fail(CfSignInError{CfSignInError::Kind::Cancelled, {}}.text());
  // redirect_uri must repeat the one in the authorize URL, and the verifier must be the one behind
  // its challenge, or the server refuses the code.
  auto session = request_token(settings, {{"grant_type", "authorization_code"},
                                          {"code", callback.code},
                                          {"redirect_uri", std::string(kRedirectUri)},
                                          {"client_id", settings.oauth_client_id},
                                          {"code_verifier", pkce.verifier}});
  // The listener is kept open until here because it is told whether the exchange worked.
  listener->finish(session.has_value());
  listener.reset();  // the port is released
  if (!session) return fail(session.error().text());

  // With an empty account id the path is appended straight to "/accounts", giving
  // "/accounts?per_page=50".
  auto client = new_cf_api_client(settings, session->access_token, "");
  auto listed = cf_api_request<std::vector<Account>>(client, "GET", "?per_page=50");
  if (!listed) return fail(listed.error().text());
  // A reply without a result counts as an empty list and ends as kNoAccount.
  std::vector<Account> accounts = listed->value_or(std::vector<Account>{});
  if (accounts.size() > 50) accounts.resize(50);
  if (accounts.empty()) return fail(std::string(kNoAccount));
  state.signed_in(std::move(*session), accounts);
  return accounts;
}

}  // namespace quorvane::cloud

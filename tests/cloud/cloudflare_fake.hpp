/*
 * Serves the dashboard and the API from one TLS server, telling them apart by the Host header. A
 * request is recorded, then answered from a script if one is waiting, and otherwise handled by the
 * OAuth or API code, which reads and changes the fake account's state. The token endpoint hands
 * out access_token and the API demands the same value, so a sign-in leads straight on to account
 * calls. One recursive mutex covers the recording and the handling; a test that touches the public
 * state while requests may be running should hold it through mutex().
 */
#pragma once
// A TLS fake of Cloudflare on 127.0.0.1, reached under the real host names through the HTTP
// client's host map and a test CA: the dashboard's OAuth endpoints (authorize redirects back to
// the loopback listener; the token endpoint checks the PKCE verifier against the challenge) and
// the API v4 with its envelope (accounts, R2 buckets, managed domain, CORS, workers subdomain,
// script upload with multipart metadata, script route). Scripted replies per "METHOD /path"
// replace the fake's own answers in order; every request is recorded.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_text.hpp"
#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvane::testing {

struct CfSeen {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without query
  httplib::Headers headers;
  std::string body;
  std::vector<httplib::MultipartFormData> parts;  // a multipart body's parts, in order
  // Returns "" for a missing header as well as for an empty one; has_header tells the two apart.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// The defaults let a JSON reply be written as {401, body}; only other content needs its type
// given.
struct CfReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

inline std::string envelope(const nlohmann::json& result) {
  return nlohmann::json{{"success", true}, {"errors", nlohmann::json::array()}, {"result", result}}.dump();
}
// The nested braces make errors an array with one object in it, the form in which the client looks
// for its first error.
inline std::string failure(std::int64_t code, const std::string& message) {
  return nlohmann::json{{"success", false}, {"errors", {{{"code", code}, {"message", message}}}}, {"result", nullptr}}
      .dump();
}

class CloudflareFake {
 public:
  static constexpr const char* kApiHost = "api.cloudflare.com";
  static constexpr const char* kDashHost = "dash.cloudflare.com";
  static constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";

  // Extra host names the certificate covers (the Worker and public hosts of a test).
  explicit CloudflareFake(std::vector<std::string> extra_hosts = {})
      : certificates_(make_test_certificates(dir_.path(), with_cf_hosts(extra_hosts))),
        server_(certificates_.cert_file.c_str(), certificates_.key_file.c_str()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
    auto& s = server_.server();
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Delete(".*", handler);
    // The port is known only once the server has started, so the routes are built after this.
    port_ = server_.start();
    routes_ = {{kApiHost, 443, "127.0.0.1", port_}, {kDashHost, 443, "127.0.0.1", port_}};
    apply_routes();
    accounts_ = {{{"id", kAccount}, {"name", "Main"}}};
  }
  ~CloudflareFake() {
    // Stopping comes first, so no handler runs while the members are destroyed. The overrides are
    // then emptied, because they are set outside this object and would still point at the closed
    // port.
    server_.stop();
    set_http_overrides({});
  }

  const TestCertificates& certificates() const { return certificates_; }
  int port() const { return port_; }
  // Adds a route for another host (to another loopback server) to the client's host map.
  void route(const std::string& host, int port) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Removes any earlier entry so that the host has a single route. The CA file stays that of
    // this fake, so a TLS server behind the new route needs a certificate from the same CA.
    std::erase_if(routes_, [&](const HostRoute& r) { return r.host == host; });
    routes_.push_back({host, 443, "127.0.0.1", port});
    apply_routes_locked();
  }

  // Replies for "METHOD /path" (path without query, under /client/v4 for the API), used in order
  // before the fake's own answer.
  void script(const std::string& method_path, std::vector<CfReply> replies) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Adds behind replies already waiting. The key holds no host name, so dashboard and API paths
    // share one table.
    for (auto& reply : replies) scripted_[method_path].push_back(std::move(reply));
  }

  // Drops replies not yet used, after which the fake answers by itself again.
  void clear_scripts() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    scripted_.clear();
  }

  std::vector<CfSeen> requests() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return requests_;
  }
  // Compares the full path, so API calls are asked for with /client/v4 in front, unlike the keys
  // of script(). The lock is taken inside requests(), which returns a copy.
  std::vector<CfSeen> requests_to(const std::string& method_path) const {
    std::vector<CfSeen> out;
    for (auto& seen : requests()) {
      if (seen.method + " " + seen.path == method_path) out.push_back(seen);
    }
    return out;
  }
  void forget_requests() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    requests_.clear();
  }

  // State of the fake account.
  nlohmann::json accounts_;
  std::vector<std::string> buckets_;
  std::optional<std::string> managed_domain_;  // enabled when set
  std::string domain_to_enable = "pub-5e1f.r2.dev";
  std::optional<nlohmann::json> cors_;
  std::string subdomain_;
  std::set<std::string> taken_subdomains_;
  std::optional<nlohmann::json> metadata_;  // of the last script upload
  std::string script_;
  std::optional<std::string> worker_secret_;
  bool script_route_enabled_ = false;
  // Called after each script upload with the secret the Worker now holds.
  std::function<void(const std::string& secret)> on_deploy;

  // OAuth: the last authorize request's query, and the tokens handed out.
  std::map<std::string, std::string> last_authorize_;
  // Both the token given out and the bearer the API accepts; after a change, a client with the old
  // token gets 401.
  std::string access_token = "cf-access-1";
  // Kept apart from the accepted token below, so a test can hand out one value and accept another.
  // When unset, the field is left out of the token reply.
  std::optional<std::string> refresh_token = "cf-refresh-1";  // handed out with each token
  std::string accepted_refresh_token = "cf-refresh-1";
  std::optional<std::uint64_t> expires_in = 3600;
  int token_requests = 0;
  std::vector<std::map<std::string, std::string>> token_forms;

  // Recursive, so a test or an on_deploy callback that already holds it can still call script() or
  // requests().
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  static std::vector<std::string> with_cf_hosts(std::vector<std::string> hosts) {
    hosts.push_back(kApiHost);
    hosts.push_back(kDashHost);
    return hosts;
  }
  void apply_routes() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    apply_routes_locked();
  }
  void apply_routes_locked() { set_http_overrides({.ca_file = certificates_.ca_file, .routes = routes_}); }

  // Splits on & and = before decoding, so an encoded separator inside a value does no harm.
  // "a=1&b" gives a as "1" and b as "", empty pieces are skipped, and a repeated name keeps its
  // last value.
  static std::map<std::string, std::string> form_of(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto amp = text.find('&', start);
      std::string piece = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      auto eq = piece.find('=');
      if (!piece.empty()) out[cloud::form_decode(piece.substr(0, eq))] = cloud::form_decode(eq == std::string::npos ? "" : piece.substr(eq + 1));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    return out;
  }

  void reply(httplib::Response& response, const CfReply& canned) {
    response.status = canned.status;
    response.set_content(canned.body, canned.content_type.c_str());
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    CfSeen seen{request.method, request.target, request.target.substr(0, request.target.find('?')), request.headers,
                request.body, {}};
    for (const auto& [name, part] : request.files) seen.parts.push_back(part);
    // Held until the reply is ready, so requests are handled one at a time and each sees the state
    // the previous one left.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    requests_.push_back(seen);
    // Cuts off a port, so "dash.cloudflare.com:443" still counts as the dashboard. Hosts other
    // than the dashboard fall through to the API.
    const std::string host = seen.header("Host").substr(0, seen.header("Host").find(':'));
    // Comes before the bearer check and the routing, so a script can replace the answer to any
    // request, even one the fake would refuse.
    if (auto found = scripted_.find(seen.method + " " + strip_api(seen.path)); found != scripted_.end() &&
                                                                                !found->second.empty()) {
      CfReply canned = found->second.front();
      found->second.pop_front();
      reply(response, canned);
      return;
    }
    if (host == kDashHost) return serve_oauth(seen, request, response);
    serve_api(seen, request, response);
  }

  // "/client/v4/accounts" becomes "/accounts"; dashboard paths have no such prefix and stay as
  // they are.
  static std::string strip_api(const std::string& path) {
    const std::string prefix = "/client/v4";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  }

  void serve_oauth(const CfSeen& seen, const httplib::Request& request, httplib::Response& response) {
    if (seen.method == "GET" && seen.path == "/oauth2/auth") {
      last_authorize_.clear();
      for (const auto& [key, value] : request.params) last_authorize_[key] = value;
      std::string code = "code-" + cloud::base64url(cloud::secure_random_bytes(6));
      // Ties the code to the challenge sent with this request; the token step finds it again by
      // the code alone.
      issued_codes_[code] = last_authorize_["code_challenge"];
      response.status = 302;
      // The parameters arrive decoded, so state is encoded again for the URL. The code needs no
      // encoding because its base64url characters are allowed there. The redirect address must not
      // carry a query of its own, since "?code=" is simply appended.
      response.set_header("Location", last_authorize_["redirect_uri"] + "?code=" + code +
                                           "&state=" + cloud::form_encode(last_authorize_["state"]));
      return;
    }
    if (seen.method == "POST" && seen.path == "/oauth2/token") {
      // Refused attempts are counted and recorded too, but scripted replies are not, because they
      // are answered before this point.
      ++token_requests;
      auto form = form_of(seen.body);
      token_forms.push_back(form);
      if (form["grant_type"] == "authorization_code") {
        auto challenge = issued_codes_.find(form["code"]);
        // The verifier passes when the base64url form of its SHA-256 equals the stored challenge.
        // An unknown code and a wrong verifier get the same invalid_grant.
        if (challenge == issued_codes_.end() ||
            cloud::base64url(digest_bytes(sha256(form["code_verifier"]))) != challenge->second) {
          return reply(response, {400, R"({"error":"invalid_grant"})"});
        }
        // A code works once. It is erased only after a match, so a wrong verifier leaves it in
        // place.
        issued_codes_.erase(challenge);
      } else if (form["grant_type"] != "refresh_token" || form["refresh_token"] != accepted_refresh_token) {
        return reply(response, {400, R"({"error":"invalid_grant"})"});
      }
      nlohmann::json token = {{"access_token", access_token}, {"token_type", "bearer"}};
      if (refresh_token) token["refresh_token"] = *refresh_token;
      if (expires_in) token["expires_in"] = *expires_in;
      return reply(response, {200, token.dump()});
    }
    response.status = 404;
  }

  void serve_api(const CfSeen& seen, const httplib::Request& request, httplib::Response& response) {
    const std::string path = strip_api(seen.path);
    // Checked before the path, so a bad token gives 401 even where the path would give 404.
    if (seen.header("Authorization") != "Bearer " + access_token) return reply(response, {401, failure(10000, "Authentication error")});
    if (seen.method == "GET" && path == "/accounts") return reply(response, {200, envelope(accounts_)});
    const std::string account = std::string("/accounts/") + kAccount;
    if (!path.starts_with(account)) return reply(response, {404, failure(7003, "Could not route")});
    // What remains after the account, for instance "/r2/buckets", is what the branches below
    // compare.
    const std::string rest = path.substr(account.size());
    if (rest == "/r2/buckets" && seen.method == "POST") {
      auto name = nlohmann::json::parse(seen.body).value("name", "");
      // A second creation of the same name gives 409 and leaves the list as it was.
      if (std::find(buckets_.begin(), buckets_.end(), name) != buckets_.end()) {
        return reply(response, {409, failure(10004, "The bucket you tried to create already exists")});
      }
      buckets_.push_back(name);
      return reply(response, {200, envelope({{"name", name}})});
    }
    if (rest == "/r2/buckets" && seen.method == "GET") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& name : buckets_) list.push_back({{"name", name}, {"creation_date", "2026-01-01"}});
      return reply(response, {200, envelope({{"buckets", list}})});
    }
    if (rest == "/r2/buckets/quorvane-share/domains/managed") {
      // PUT switches the domain on without reading its body; other methods only report. While it
      // is off, the reply still names the domain that would be enabled, with enabled false.
      if (seen.method == "PUT") managed_domain_ = domain_to_enable;
      return reply(response, {200, envelope({{"enabled", managed_domain_.has_value()},
                                              {"domain", managed_domain_.value_or(domain_to_enable)},
                                              {"bucketId", "b1"}})});
    }
    if (rest == "/r2/buckets/quorvane-share/cors" && seen.method == "PUT") {
      cors_ = nlohmann::json::parse(seen.body);
      return reply(response, {200, envelope(nullptr)});
    }
    if (rest == "/workers/subdomain" && seen.method == "GET") {
      if (subdomain_.empty()) return reply(response, {404, failure(10007, "This account does not have a workers.dev subdomain")});
      return reply(response, {200, envelope({{"subdomain", subdomain_}})});
    }
    if (rest == "/workers/subdomain" && seen.method == "PUT") {
      auto wanted = nlohmann::json::parse(seen.body).value("subdomain", "");
      // A taken name leaves the current subdomain unchanged, so the client can try another.
      if (taken_subdomains_.count(wanted)) return reply(response, {409, failure(10036, "subdomain unavailable")});
      subdomain_ = wanted;
      return reply(response, {200, envelope({{"subdomain", wanted}})});
    }
    if (rest == "/workers/scripts/quorvane-share" && seen.method == "PUT") {
      const httplib::MultipartFormData* meta = nullptr;
      const httplib::MultipartFormData* code = nullptr;
      for (const auto& [name, part] : request.files) {
        if (name == "metadata") meta = &part;
        if (name == "worker.js") code = &part;
      }
      // Both parts are checked before any state changes, so an incomplete upload leaves the
      // earlier script and secret alone.
      if (!meta || !code) return reply(response, {400, failure(10021, "missing parts")});
      metadata_ = nlohmann::json::parse(meta->content);
      script_ = code->content;
      std::optional<std::string> secret;
      for (const auto& binding : (*metadata_)["bindings"]) {
        if (binding["type"] == "secret_text") secret = binding["text"].get<std::string>();
      }
      // Only the presence of keep_bindings counts. An upload with a secret_text binding sets a new
      // secret; without one, the old secret survives if keep_bindings is there and is dropped if
      // not.
      const bool keep = metadata_->contains("keep_bindings");
      if (secret) worker_secret_ = secret;
      else if (!keep) worker_secret_.reset();
      // Runs on the server's thread with the mutex held and before the reply is sent, so whatever
      // the callback sets up is in place when the client learns of the upload.
      if (on_deploy) on_deploy(worker_secret_.value_or(""));
      return reply(response, {200, envelope({{"id", "quorvane-share"}})});
    }
    if (rest == "/workers/scripts/quorvane-share/subdomain" && seen.method == "POST") {
      script_route_enabled_ = true;
      return reply(response, {200, envelope(nullptr)});
    }
    // Also reached by a known path with a method that no branch above accepts.
    reply(response, {404, failure(7003, "Could not route")});
  }

  // Declared first, so it exists before the certificates are written into it and is removed after
  // the server is gone.
  TempDir dir_;
  TestCertificates certificates_;
  LoopbackServer<httplib::SSLServer> server_;
  int port_ = 0;
  mutable std::recursive_mutex mutex_;
  std::vector<HostRoute> routes_;
  std::map<std::string, std::deque<CfReply>> scripted_;
  std::vector<CfSeen> requests_;
  // Codes handed out but not yet exchanged, each with its PKCE challenge.
  std::map<std::string, std::string> issued_codes_;
};

}  // namespace quorvane::testing

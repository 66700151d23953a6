#pragma once
// Events that carry credentials in every form a page's telemetry has been seen to carry them,
// each with the secret bytes that must never reach a DevTools log and the text that must stay,
// and the variants every case is also tried in: nested deeper, its names in another case, its
// texts with words before and after, and the whole event logged as a JSON text.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

struct SecretCase {
  const char* name;
  nlohmann::json event;
  std::vector<std::string> secrets;
  std::vector<std::string> kept;
};

inline std::vector<SecretCase> secret_cases() {
  using Json = nlohmann::json;
  return {
      {"a credential name as a member of the event", {{"kind", "network"}, {"X-Auth-Token", "xat-SECRET-01"}}, {"xat-SECRET-01"}, {"network"}},
      {"a credential name nested outside any header map",
       {{"kind", "network"}, {"request", {{"extra", {{"X-CSRF-Token", "csrf-SECRET-02"}, {"priority", "high"}}}}}},
       {"csrf-SECRET-02"}, {"high"}},
      {"an API key member", {{"x-goog-api-key", "goog-SECRET-03"}, {"url", "https://maps.example/api"}}, {"goog-SECRET-03"},
       {"https://maps.example/api"}},
      {"a Location line of raw response headers",
       {{"responseHeadersText", "HTTP/1.1 302 Found\r\nLocation: https://app.example/cb?code=code-SECRET-04&state=s4\r\n"
                                "Content-Length: 0\r\n\r\n"}},
       {"code-SECRET-04"}, {"Location: https://app.example/cb?code=", "state=s4", "Content-Length: 0"}},
      {"Referer and credential lines of raw request headers",
       {{"requestHeadersText", "GET /p HTTP/1.1\r\nReferer: https://app.example/p?access_token=at-SECRET-05\r\n"
                               "X-Auth-Token: xat-SECRET-05\r\nAccept: */*\r\n"}},
       {"at-SECRET-05", "xat-SECRET-05"}, {"Referer: https://app.example/p?access_token=", "Accept: */*"}},
      {"a URL in free text after an earlier question mark",
       {{"kind", "console"}, {"text", "Why? redirect to https://app.example/cb?code=code-SECRET-06"}}, {"code-SECRET-06"},
       {"Why? redirect to https://app.example/cb?code="}},
      {"a URL in free text after an earlier hash",
       {{"kind", "console"}, {"text", "issue #12: see https://app.example/cb?x=1&code=code-SECRET-07"}}, {"code-SECRET-07"},
       {"issue #12: see https://app.example/cb?x=1&code="}},
      {"a form-encoded request body",
       {{"request", {{"postData", "grant_type=authorization_code&code=code-SECRET-08&code_verifier=ver-SECRET-08"
                                  "&redirect_uri=http%3A%2F%2Flocalhost%2Fcb"}}}},
       {"code-SECRET-08", "ver-SECRET-08"}, {"grant_type=authorization_code", "redirect_uri=http%3A%2F%2Flocalhost%2Fcb"}},
      {"a JSON request body",
       {{"request", {{"postData", R"({"grant_type":"refresh_token","refresh_token":"rt-SECRET-09","code":"code-SECRET-09","client_id":"app9"})"}}}},
       {"rt-SECRET-09", "code-SECRET-09"}, {"app9"}},
      {"a request body sent as an object", {{"postData", {{"code", "code-SECRET-10"}, {"scope", "read10"}}}}, {"code-SECRET-10"}, {"read10"}},
      {"a cookie list", {{"cookies", Json::array({{{"name", "sid"}, {"value", "sid-SECRET-11"}}})}}, {"sid-SECRET-11"}, {}},
      {"cookie objects under any name",
       {{"associated", Json::array({{{"name", "sid"}, {"value", "sid-SECRET-12"}, {"domain", ".app.example"}}})}},
       {"sid-SECRET-12"}, {".app.example"}},
      {"Basic with unpadded base64 in console text",
       {{"kind", "console"}, {"text", "login with Basic dXNlcjpzM2NyZXQxMw then retry"}}, {"dXNlcjpzM2NyZXQxMw"},
       {"login with Basic ", " then retry"}},
      {"Bearer with padding",
       {{"kind", "console"}, {"args", Json::array({"token is bearer eyJhbGciOi.eyJzdWIi.c2VjcmV0MTQ== ok"})}},
       {"eyJhbGciOi.eyJzdWIi.c2VjcmV0MTQ=="}, {" ok"}},
      {"tokens in a URL fragment",
       {{"url", "https://app.example/cb#access_token=at-SECRET-15&token_type=bearer&state=s15"}}, {"at-SECRET-15"},
       {"state=s15"}},
      {"a percent-encoded redirect inside a URL",
       {{"url", "https://login.example/?next=https%3A%2F%2Fapp.example%2Fcb%3Fcode%3Dcode-SECRET-16%26state%3Ds16"}},
       {"code-SECRET-16"}, {"state%3Ds16"}},
      {"the password of a URL's user info", {{"url", "https://user17:pw-SECRET-17@app.example/x"}}, {"pw-SECRET-17"},
       {"user17", "@app.example/x"}},
      {"header maps in any case",
       {{"requestHeaders", {{"AUTHORIZATION", "Bearer ab-SECRET-18"}, {"cookie", "sid=ck-SECRET-18"}, {"Accept", "*/*"}}},
        {"responseHeaders", {{"Set-Cookie", Json::array({"a=sc-SECRET-18", "b=2"})}}}},
       {"ab-SECRET-18", "ck-SECRET-18", "sc-SECRET-18"}, {"*/*"}},
      {"name and value pairs",
       {{"headers", Json::array({{{"name", "X-XSRF-TOKEN"}, {"value", "xs-SECRET-19"}}, {{"name", "Accept"}, {"value", "text/html"}}})},
        {"queryString", Json::array({{{"name", "code"}, {"value", "code-SECRET-19"}}})}},
       {"xs-SECRET-19", "code-SECRET-19"}, {"text/html"}},
      {"an object logged inside console text",
       {{"kind", "console"}, {"text", R"(response {"access_token": "at-SECRET-20", "expires_in": 3600})"}}, {"at-SECRET-20"},
       {"expires_in"}},
      {"a credential assignment in running text",
       {{"kind", "console"}, {"text", "using token=tok-SECRET-21 for now; session=ses-SECRET-21"}},
       {"tok-SECRET-21", "ses-SECRET-21"}, {"for now"}},
      {"a credential field inside running text",
       {{"kind", "console"}, {"text", "sent X-Auth-Token: xat-SECRET-22 to the API"}}, {"xat-SECRET-22"}, {"to the API"}},
      {"a number under a credential name", {{"extra", {{"sessionId", 987654321023}}}}, {"987654321023"}, {}},
      {"a URL as a member name", {{"timings", {{"https://app.example/cb?code=code-SECRET-24", 12}}}}, {"code-SECRET-24"},
       {"https://app.example/cb?code="}},
      {"a JSON text inside an array of texts", {{"args", Json::array({R"({"password":"pw-SECRET-25","user":"u25"})"})}},
       {"pw-SECRET-25"}, {"u25"}},

      // Forms a real browser's telemetry carries: bodies of every content type, encoded names, and
      // secrets known only by their shape.
      {"a multipart body with a client_secret part",
       {{"kind", "network"},
        {"request", {{"method", "POST"},
                     {"url", "https://oauth.example/token"},
                     {"headers", {{"Content-Type", "multipart/form-data; boundary=----WebKitFormBoundaryA1b2C3d4"}}},
                     {"postData", "------WebKitFormBoundaryA1b2C3d4\r\nContent-Disposition: form-data; name=\"client_id\"\r\n\r\n"
                                  "app-m1\r\n------WebKitFormBoundaryA1b2C3d4\r\nContent-Disposition: form-data; "
                                  "name=\"client_secret\"\r\n\r\ncs-MULTI-SECRET-m1\r\n------WebKitFormBoundaryA1b2C3d4--\r\n"}}}},
       {"cs-MULTI-SECRET-m1"}, {"app-m1", "https://oauth.example/token"}},
      {"a multipart body with a password part and bare line feeds",
       {{"kind", "network"},
        {"request", {{"postData", "--X9\nContent-Disposition: form-data; name=\"username\"\n\nalice-m2\n--X9\n"
                                  "Content-Disposition: form-data; name=\"password\"\n\npw-MULTI-SECRET-m2\n--X9--\n"}}}},
       {"pw-MULTI-SECRET-m2"}, {"alice-m2"}},
      {"a multipart token part beside a file part, outside any body member",
       {{"kind", "network"},
        {"upload", "--B3\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.pdf\"\r\n"
                   "Content-Type: application/pdf\r\n\r\n%PDF-1.4 m3\r\n--B3\r\nContent-Disposition: form-data; "
                   "name=\"csrfmiddlewaretoken\"\r\n\r\nDjangoCsrf-m3-9fK2mQ7xZ4vL8pR1\r\n--B3--\r\n"}},
       {"DjangoCsrf-m3-9fK2mQ7xZ4vL8pR1"}, {"report.pdf", "%PDF-1.4 m3"}},
      {"a percent-encoded parameter name in a URL",
       {{"kind", "network"}, {"url", "https://api.example/v2/me?access%5Ftoken=at-PCT-SECRET-p4&page=2"}},
       {"at-PCT-SECRET-p4"}, {"page=2"}},
      {"percent-encoded names in a form body",
       {{"request", {{"postData", "grant_type=client_credentials&client%5Fid=app-p5&client%5Fsecret=cs-PCT-SECRET-p5"}}}},
       {"cs-PCT-SECRET-p5"}, {"client%5Fid=app-p5"}},
      {"a percent-encoded member name", {{"kind", "network"}, {"params", {{"client%5Fsecret", "cs-PCT-SECRET-p6"}, {"scope", "read-p6"}}}},
       {"cs-PCT-SECRET-p6"}, {"read-p6"}},
      {"a pair name written with an HTML entity",
       {{"queryString", Json::array({{{"name", "access&#95;token"}, {"value", "at-ENT-SECRET-p7"}}, {{"name", "view"}, {"value", "grid-p7"}}})}},
       {"at-ENT-SECRET-p7"}, {"grid-p7"}},
      {"document.cookie logged to the console", {{"kind", "console"}, {"text", "sid=s%3AsidSECRETc8xYz12.AbCdEf; theme=dark"}},
       {"s%3AsidSECRETc8xYz12.AbCdEf"}, {"theme=dark"}},
      {"a PHP session cookie logged alone", {{"kind", "console"}, {"args", Json::array({"PHPSESSID=9a8b7c6d5e4f3a2b1c0dPHPc9"})}},
       {"9a8b7c6d5e4f3a2b1c0dPHPc9"}, {"PHPSESSID="}},
      {"a PEM private key in console text",
       {{"kind", "console"},
        {"text", "loaded:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC11pem10line1\n"
                 "Zm9vYmFyYmF6cXV4pem10line2AbCdEfGhIjKlMnOpQrStUvWxYz0123456789\nk3yL1neThr33pem10==\n"
                 "-----END PRIVATE KEY-----\n"}},
       {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC11pem10line1",
        "Zm9vYmFyYmF6cXV4pem10line2AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "k3yL1neThr33pem10=="},
       {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"}},
      {"an RSA private key in a JSON response body",
       {{"kind", "network"},
        {"response", {{"body", "{\"privateKeyPem\":\"-----BEGIN RSA PRIVATE KEY-----\\nMIIEpAIBAAKCAQEAx11pemRSAline1Qw\\n"
                               "b3BlbnNzaC1rZXktdjEpemRSAline2Zz\\n-----END RSA PRIVATE KEY-----\\n\",\"kid\":\"k11\"}"}}}},
       {"MIIEpAIBAAKCAQEAx11pemRSAline1Qw", "b3BlbnNzaC1rZXktdjEpemRSAline2Zz"}, {"k11", "BEGIN RSA PRIVATE KEY"}},
      {"an AI API project key in console text", {{"kind", "console"}, {"text", "client init sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56"}},
       {"sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56"}, {"client init sk-proj-"}},
      {"a code host token in console text", {{"kind", "console"}, {"text", "git push with ghp_R8xk2Lm9Qp4Tz7Wv1Yb5Nc3Hd6Jf0Sg2Ea1"}},
       {"ghp_R8xk2Lm9Qp4Tz7Wv1Yb5Nc3Hd6Jf0Sg2Ea1"}, {"git push with ghp_"}},
      {"a chat bot token in console text",
       {{"kind", "console"}, {"text", "bot ready xoxb-2401234567-5012345678901-Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2"}},
       {"xoxb-2401234567-5012345678901-Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2"}, {"bot ready xoxb-"}},
      {"a bare JWT in console text",
       {{"kind", "console"},
        {"text", "payload eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLWp3dDE1IiwiZXhwIjoxNzM1fQ.c2lnLWp3dDE1LVNJR05BVFVSRQ"}},
       {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLWp3dDE1IiwiZXhwIjoxNzM1fQ.c2lnLWp3dDE1LVNJR05BVFVSRQ"},
       {"payload "}},
      {"a JWT in an identity-aware proxy's assertion header",
       {{"kind", "network"},
        {"requestHeaders", {{"X-Goog-IAP-JWT-Assertion", "eyJhbGciOiJFUzI1NiIsImtpZCI6IjE2In0.eyJhdWQiOiIvcHJvamVjdHMvMTYifQ.aWFwLXNpZy0xNi1YWVo"},
                            {"Accept", "application/json"}}},
        {"requestHeadersText", "GET /app HTTP/1.1\r\nX-Goog-IAP-JWT-Assertion: eyJhbGciOiJFUzI1NiIsImtpZCI6IjE2In0.eyJhdWQiOiIvcHJvamVjdHMvMTYifQ.aWFwLXNpZy0xNi1YWVo\r\n"}},
       {"eyJhbGciOiJFUzI1NiIsImtpZCI6IjE2In0.eyJhdWQiOiIvcHJvamVjdHMvMTYifQ.aWFwLXNpZy0xNi1YWVo"}, {"application/json", "GET /app HTTP/1.1"}},
      {"a JWT under a header name that says nothing",
       {{"kind", "network"}, {"requestHeaders", {{"X-Identity", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJpZDE3In0.aWRlbnRpdHktMTctc2ln"}}}},
       {"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJpZDE3In0.aWRlbnRpdHktMTctc2ln"}, {"X-Identity"}},
      {"a token as a URL's user info without a password",
       {{"kind", "network"}, {"url", "https://ghp_Q7wE9rT2yU4iO6pA8sD0fG1hJ3kL5zX7cV9b@code.example/org/repo.git"}},
       {"ghp_Q7wE9rT2yU4iO6pA8sD0fG1hJ3kL5zX7cV9b"}, {"@code.example/org/repo.git"}},
      {"a token of no known issuer as a URL's user info",
       {{"kind", "network"}, {"url", "https://x9Kf2Lm8Qp4Rt7Vw1Zy3Bn5@git.example/team/repo.git"}}, {"x9Kf2Lm8Qp4Rt7Vw1Zy3Bn5"},
       {"@git.example/team/repo.git"}},
      {"a STOMP frame's passcode",
       {{"kind", "network"},
        {"method", "Network.webSocketFrameSent"},
        {"response", {{"opcode", 1},
                      {"payloadData", std::string("CONNECT\naccept-version:1.2\nhost:broker.example\nlogin:guest-s20\n"
                                                  "passcode:stomp-PASSCODE-s20\n\n") + std::string(1, '\0')}}}},
       {"stomp-PASSCODE-s20"}, {"login:guest-s20"}},
      {"a Socket.IO frame", {{"kind", "network"}, {"response", {{"payloadData", R"(42["authenticate",{"token":"sio-TOKEN-SECRET-s21","room":"lobby-s21"}])"}}}},
       {"sio-TOKEN-SECRET-s21"}, {"lobby-s21"}},
      {"a SignalR frame of two records",
       {{"kind", "network"},
        {"response", {{"payloadData", "{\"protocol\":\"json\",\"version\":1}\x1e{\"type\":1,\"target\":\"SignIn\",\"arguments\":"
                                      "[{\"user\":\"u22\",\"password\":\"sr-PASSWORD-s22\"}]}\x1e"}}}},
       {"sr-PASSWORD-s22"}, {"SignIn", "u22"}},
      {"a GraphQL over WebSocket connection_init",
       {{"kind", "network"}, {"response", {{"payloadData", R"({"type":"connection_init","payload":{"authToken":"gql-AUTH-SECRET-s23"}})"}}}},
       {"gql-AUTH-SECRET-s23"}, {"connection_init"}},
      {"an HTML-escaped code in a link",
       {{"kind", "network"}, {"response", {{"body", "<a href=\"https://app.example/cb?state=s24&amp;code=html-CODE-SECRET-h24\">Continue</a>"}}}},
       {"html-CODE-SECRET-h24"}, {"Continue", "state=s24"}},
      {"a numeric-entity-escaped token parameter",
       {{"kind", "console"}, {"text", "redirecting to https://app.example/cb?x=1&#38;access_token=html-AT-SECRET-h25"}},
       {"html-AT-SECRET-h25"}, {"x=1"}},
      {"a CSRF meta tag in a page", {{"kind", "network"}, {"response", {{"body", R"(<meta name="csrf-token" content="Q2sRfh26Tq8Wm3Lx7Np2Kv9Zb4">)"}}}},
       {"Q2sRfh26Tq8Wm3Lx7Np2Kv9Zb4"}, {"csrf-token"}},
      {"an API key named in running text", {{"kind", "console"}, {"text", "API key for staging: 8fK2mQ7xZ4vL8pR1tW6yB3nD"}},
       {"8fK2mQ7xZ4vL8pR1tW6yB3nD"}, {"API key for staging: "}},
      {"a session id named in running text", {{"kind", "console"}, {"text", "session established 5b0c1e7a9d2f4c6e8a1b3d5f7e9c2a4b"}},
       {"5b0c1e7a9d2f4c6e8a1b3d5f7e9c2a4b"}, {"session established "}},
      {"a cloud key pair in a logged config object",
       {{"kind", "console"},
        {"args", Json::array({{{"region", "eu-west-1"}, {"accessKeyId", "AKIAIOSFODNN7EXAM29Q"}, {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY29"}}})}},
       {"AKIAIOSFODNN7EXAM29Q", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY29"}, {"eu-west-1"}},
      {"a cloud API key in a script URL",
       {{"kind", "network"}, {"url", "https://maps.example/api/js?libraries=places&k=AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY30"}},
       {"AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY30"}, {"libraries=places"}},
      {"a payment API secret key under a plain name",
       {{"kind", "network"}, {"payload", {{"processor", "cards-31"}, {"k", "sk_live_51Hx31AbCdEfGhIjKlMnOpQr"}}}},
       {"sk_live_51Hx31AbCdEfGhIjKlMnOpQr"}, {"cards-31"}},
      {"a fine-grained code host token in a URL path",
       {{"kind", "network"}, {"url", "https://hooks.example/notify/github_pat_11AB32CDEFG0123456789_abcdefghijklmnopqrstuvwxyz32"}},
       {"github_pat_11AB32CDEFG0123456789_abcdefghijklmnopqrstuvwxyz32"}, {"https://hooks.example/notify/github_pat_"}},
      {"a JWT in a URL path",
       {{"kind", "network"}, {"url", "https://app.example/magic/eyJhbGciOiJIUzI1NiJ9.eyJlbWFpbCI6InUzM0BleGFtcGxlLmNvbSJ9.bWFnaWMtMzMtc2ln"}},
       {"eyJhbGciOiJIUzI1NiJ9.eyJlbWFpbCI6InUzM0BleGFtcGxlLmNvbSJ9.bWFnaWMtMzMtc2ln"}, {"https://app.example/magic/"}},
      {"a credential in arrays inside arrays",
       {{"kind", "console"}, {"args", Json::array({Json::array({Json::array({"Authorization: Bearer nested-BEARER-SECRET-n34"}), "ok-n34"})})}},
       {"nested-BEARER-SECRET-n34"}, {"ok-n34"}},
  };
}

// Every distinctive piece of a secret, so that a leak of part of it is caught too: the whole
// secret, each part between dots, line breaks, spaces, colons and equals signs, and each part
// without its prefix ("ghp_", "sk-proj-", "xat-"); pieces under 6 characters say too little.
inline std::vector<std::string> secret_pieces(const std::string& secret) {
  std::vector<std::string> pieces = {secret};
  auto add = [&](const std::string& piece) {
    if (piece.size() >= 6 && std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(piece);
  };
  std::string part;
  auto end_part = [&] {
    add(part);
    // The same part after each "_" or "-" within its first 12 characters.
    for (std::size_t i = 0; i < part.size() && i < 12; ++i) {
      if (part[i] == '_' || part[i] == '-') add(part.substr(i + 1));
    }
    part.clear();
  };
  for (const char c : secret) {
    if (c == '.' || c == '\n' || c == '\r' || c == ' ' || c == ':' || c == '=') {
      end_part();
    } else {
      part.push_back(c);
    }
  }
  end_part();
  return pieces;
}

struct Control {
  const char* name;
  nlohmann::json event;
};

// Events that carry nothing secret, however much some of them look the part: each must reach the
// log exactly as it was sent.
inline std::vector<Control> harmless_controls() {
  return {
      {"a page number and sort order", {{"kind", "network"}, {"url", "https://shop.example/list?page=2&sort=asc&per_page=50"}, {"status", 200}}},
      {"Accept headers", {{"kind", "network"}, {"requestHeaders", {{"Accept", "text/html,application/xhtml+xml;q=0.9"}, {"Accept-Language", "en-US,en;q=0.8"}}}}},
      {"ordinary log text", {{"kind", "console"}, {"level", "info"}, {"text", "Loaded 12 items in 34 ms"}}},
      {"scheme words in prose", {{"kind", "console"}, {"text", "Basic settings saved; Bearer of bad news; Why? #3"}}},
      {"an error code in a JSON body", {{"kind", "network"}, {"responseBody", R"({"code": 404, "error": "not found"})"}}},
      {"a multipart boundary", {{"kind", "network"}, {"requestHeaders", {{"Content-Type", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW"}}}}},
      {"a subresource integrity hash", {{"kind", "console"}, {"text", "script integrity sha384-oqVuAfXRKap7fdgcCY5uykM6+R9GqQ8K/uxy9rx7HNQlGYl1kPzQho1wx4JwY8wC ok"}}},
      {"a commit hash", {{"kind", "console"}, {"text", "build 3f2a9c1e8b7d6f5a4c3b2a1f0e9d8c7b6a5f4e3d deployed"}}},
      {"a request id", {{"kind", "network"}, {"responseHeaders", {{"X-Request-Id", "123e4567-e89b-12d3-a456-426614174000"}}}}},
      {"a cookie list of preferences", {{"kind", "console"}, {"text", "theme=dark; lang=en; tz=Europe/Berlin"}}},
      {"a sentence about a password field", {{"kind", "console"}, {"text", "password field is empty"}}},
      {"a token count", {{"kind", "console"}, {"text", "token count: 1234 of 4096"}}},
      {"a multipart text part", {{"kind", "network"}, {"request", {{"postData", "--B13\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nQuarterly review\r\n--B13--\r\n"}}}}},
      {"a base64 image", {{"kind", "network"}, {"url", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}}},
      {"a user name in a URL", {{"kind", "network"}, {"url", "https://git@code.example/team/repo.git"}}},
      {"a mail address", {{"kind", "console"}, {"text", "contact mailto:someone@example.com"}}},
      {"a JSON search body", {{"kind", "network"}, {"request", {{"postData", R"({"query":"token","page":3})"}}}}},
      {"version strings", {{"kind", "console"}, {"text", "Chrome/124.0.6367.91 V8/12.4.254.14"}}},
      {"an HTML-escaped page link", {{"kind", "network"}, {"response", {{"body", "<a href=\"/list?page=2&amp;lang=en\">Next</a>"}}}}},
      {"key words in a media log", {{"kind", "console"}, {"text", "key frame at 00:00:01.234, keyCode 13"}}},
      {"words that begin like a key prefix", {{"kind", "console"}, {"text", "sk-learn model loaded; desk-top layout"}}},
      {"a STOMP frame without a passcode",
       {{"kind", "network"}, {"response", {{"opcode", 1}, {"payloadData", std::string("CONNECT\naccept-version:1.2\nhost:broker.example\nheart-beat:10000,10000\n\n") + std::string(1, '\0')}}}}},
      {"a Socket.IO chat frame", {{"kind", "network"}, {"response", {{"payloadData", R"(42["chat",{"text":"hello","room":7}])"}}}}},
      {"an Engine.IO probe", {{"kind", "network"}, {"response", {{"payloadData", "3probe"}}}}},
      {"an authorization error message", {{"kind", "console"}, {"level", "error"}, {"text", "401: Authorization required for /api/me"}}},
      {"CSS text", {{"kind", "console"}, {"text", "color: #3a3a3a; margin: 0 auto"}}},
      {"a download checksum", {{"kind", "console"}, {"text", "checksum 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}}},
      {"a search for a word that names a secret", {{"kind", "network"}, {"url", "https://example.com/search?q=token&page=2#top"}, {"author", nullptr}}},
      {"a publishable key", {{"kind", "console"}, {"text", "checkout with pk_live_51Jz07ZyXwVuTsRqPoNmLkJi"}}},
  };
}

// Text that says nothing secret and stays byte for byte.
inline nlohmann::json harmless_event() {
  return {{"kind", "console"},
          {"text", "Basic settings saved; Bearer of bad news; Why? #3"},
          {"url", "https://example.com/search?q=token&page=2#top"},
          {"author", nullptr},
          {"status", 200}};
}

namespace detail {
inline std::string cased(std::string text, bool up) {
  for (auto& c : text) c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
  return text;
}
inline nlohmann::json map_json(const nlohmann::json& value, const std::function<std::string(const std::string&)>& key,
                               const std::function<std::string(const std::string&)>& text) {
  if (value.is_string()) return text(value.get<std::string>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(map_json(element, key, text));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (auto member = value.begin(); member != value.end(); ++member) {
    // A pair's name is a name, not text a page writes words around.
    const bool pair_name = cased(member.key(), false) == "name" && member->is_string();
    out[key(member.key())] = pair_name ? *member : map_json(*member, key, text);
  }
  return out;
}
}  // namespace detail

struct Variant {
  std::string name;
  nlohmann::json event;
};

// The case as given, and in the shapes and places a page may put the same values.
inline std::vector<Variant> variants_of(const nlohmann::json& event) {
  auto same = [](const std::string& s) { return s; };
  auto upper = [](const std::string& s) { return detail::cased(s, true); };
  auto lower = [](const std::string& s) { return detail::cased(s, false); };
  auto surrounded = [](const std::string& s) { return "Why? note #3: " + s + " (end)"; };
  std::vector<Variant> out;
  out.push_back({"as given", event});
  out.push_back({"nested deeper", {{"kind", "network"}, {"params", {{"request", {{"extra", event}}}}}}});
  out.push_back({"inside an array", {{"kind", "network"}, {"entries", nlohmann::json::array({1, event})}}});
  out.push_back({"inside arrays inside arrays",
                 {{"kind", "network"}, {"entries", nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({event})})})}}});
  out.push_back({"names in upper case", detail::map_json(event, upper, same)});
  out.push_back({"names in lower case", detail::map_json(event, lower, same)});
  out.push_back({"texts with words around them", detail::map_json(event, same, surrounded)});
  out.push_back({"the event logged as JSON text", {{"kind", "console"}, {"text", event.dump()}}});
  out.push_back({"nested, upper case, words around",
                 {{"kind", "network"}, {"params", detail::map_json(event, upper, surrounded)}}});
  return out;
}

}  // namespace quorvane::testing

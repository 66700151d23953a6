#pragma once
// Events that carry credentials in every form a page's telemetry has been seen to carry them,
// each with the secret bytes that must never reach a DevTools log and the text that must stay,
// and the variants every case is also tried in: nested deeper, its names in another case, its
// texts with words before and after, and the whole event logged as a JSON text.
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
  out.push_back({"names in upper case", detail::map_json(event, upper, same)});
  out.push_back({"names in lower case", detail::map_json(event, lower, same)});
  out.push_back({"texts with words around them", detail::map_json(event, same, surrounded)});
  out.push_back({"the event logged as JSON text", {{"kind", "console"}, {"text", event.dump()}}});
  out.push_back({"nested, upper case, words around",
                 {{"kind", "network"}, {"params", detail::map_json(event, upper, surrounded)}}});
  return out;
}

}  // namespace quorvane::testing

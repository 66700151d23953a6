#include "devtools/secret_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "devtools/text_splice.hpp"

namespace quorvane::devtools {

namespace {

constexpr auto npos = std::string_view::npos;

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return alpha(c) || digit(c); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool base64url(char c) { return alnum(c) || c == '-' || c == '_'; }
// What a generated token is written with: base64 (either alphabet), hex, and the separators of
// the common key formats.
bool token_char(char c) { return alnum(c) || std::string_view("+/=_-.~").find(c) != npos; }
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool letters_and_digits(std::string_view text) {
  return std::ranges::any_of(text, alpha) && std::ranges::any_of(text, digit);
}

// A JWT: an encoded JSON header ("eyJ" is the base64url of `{"`), a payload, and a signature
// (none for an unsecured one); base64 padding on a part is tolerated.
std::string jwts(std::string_view text) {
  Splice splice(text);
  auto part_end = [&](std::size_t from) {
    while (from < text.size() && base64url(text[from])) ++from;
    while (from < text.size() && text[from] == '=') ++from;
    return from;
  };
  for (std::size_t at = text.find("eyJ"); at != npos; at = text.find("eyJ", at + 1)) {
    if (at > 0 && (base64url(text[at - 1]) || text[at - 1] == '.')) continue;
    const std::size_t header_end = part_end(at);
    if (header_end - at < 10 || header_end >= text.size() || text[header_end] != '.') continue;
    std::size_t end = part_end(header_end + 1);
    if (end - header_end - 1 < 2) continue;
    if (end < text.size() && text[end] == '.') end = part_end(end + 1);
    splice.replace(at, end);
    at = end - 1;
  }
  return std::move(splice).finish();
}

// The body of "-----BEGIN ... PRIVATE KEY-----" up to its END line (or the end of the text, when
// the block was cut).
std::string private_key_blocks(std::string_view text) {
  Splice splice(text);
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = text.find(kBegin); at != npos; at = text.find(kBegin, at + 1)) {
    const std::size_t label_end = text.find("-----", at + kBegin.size());
    if (label_end == npos) break;
    const std::string_view label = text.substr(at + kBegin.size(), label_end - at - kBegin.size());
    if (label.find("PRIVATE KEY") == npos || label.find('\n') != npos) continue;
    std::size_t body = label_end + 5;
    std::size_t end = std::min(text.find("-----END", body), text.size());
    // The line breaks around the body stay, raw or escaped.
    for (std::string_view brk : {"\r\n", "\n", "\\r\\n", "\\n"}) {
      if (text.substr(body).starts_with(brk)) {
        body += brk.size();
        break;
      }
    }
    for (std::string_view brk : {"\r\n", "\n", "\\r\\n", "\\n"}) {
      if (end >= body + brk.size() && text.substr(end - brk.size(), brk.size()) == brk) {
        end -= brk.size();
        break;
      }
    }
    splice.replace(body, end);
    at = end;
  }
  return std::move(splice).finish();
}

// The rest of a key after its issuer's prefix (kept, so the reader knows what was there).
std::string prefixed_keys(std::string_view text) {
  Splice splice(text);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at > 0 && (alnum(text[at - 1]) || text[at - 1] == '_' || text[at - 1] == '-')) continue;
    for (const auto& key : kKeyPrefixes) {
      if (!text.substr(at).starts_with(key.prefix)) continue;
      const std::size_t rest = at + key.prefix.size();
      std::size_t end = rest;
      while (end < text.size() && (base64url(text[end]) || text[end] == '.')) ++end;
      while (end > rest && (text[end - 1] == '.' || text[end - 1] == '-' || text[end - 1] == '_')) --end;
      if (end - rest < key.min_rest || !letters_and_digits(text.substr(rest, end - rest))) continue;
      splice.replace(rest, end);
      at = end - 1;
      break;
    }
  }
  return std::move(splice).finish();
}

// "scheme://user:password@host": the password; "scheme://<token>@host": the token.
std::string user_info(std::string_view text) {
  Splice splice(text);
  std::size_t from = 0;
  while ((from = text.find("://", from)) != npos) {
    const std::size_t authority = from + 3;
    std::size_t end = authority;
    while (end < text.size() && !blank(text[end]) && std::string_view("/?#\"'<>").find(text[end]) == npos) ++end;
    const auto at = text.substr(authority, end - authority).rfind('@');
    if (at != npos) {
      const auto colon = text.substr(authority, at).find(':');
      if (colon != npos) {
        splice.replace(authority + colon + 1, authority + at);
      } else if (high_entropy_word(text.substr(authority, at))) {
        splice.replace(authority, authority + at);
      }
    }
    from = end;
  }
  return std::move(splice).finish();
}

// A word that says a secret follows: one of its parts (split at anything not a letter or digit)
// is a secret's name, or it contains one.
bool secret_word(std::string_view word) {
  static constexpr std::array<std::string_view, 22> kParts = {
      "key",   "keys",     "apikey",     "token",      "tokens",  "secret", "secrets", "password",
      "passwd", "passcode", "passphrase", "pass",       "pwd",     "auth",   "bearer",  "credential",
      "credentials", "session", "sid", "cookie", "jwt", "signature"};
  static constexpr std::array<std::string_view, 7> kContained = {"token", "secret", "password", "passcode",
                                                                 "apikey", "credential", "session"};
  std::string lowered(word);
  for (auto& c : lowered) c = lower_char(c);
  if (std::ranges::any_of(kContained, [&](std::string_view part) { return lowered.find(part) != npos; })) return true;
  std::size_t at = 0;
  while (at < lowered.size()) {
    while (at < lowered.size() && !alnum(lowered[at])) ++at;
    std::size_t end = at;
    while (end < lowered.size() && alnum(lowered[end])) ++end;
    if (end > at && std::ranges::find(kParts, std::string_view(lowered).substr(at, end - at)) != kParts.end()) return true;
    at = end;
  }
  return false;
}

// Up to this many words after a secret's name are looked at ("the API key for staging is ...").
constexpr int kWordsAfterName = 4;

std::string tokens_after_secret_words(std::string_view text) {
  Splice splice(text);
  auto separator = [](char c) { return blank(c) || std::string_view(",;()[]{}<>\"'`:=|").find(c) != npos; };
  int window = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (separator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !separator(text[end])) ++end;
    std::size_t word_end = end;
    // A sentence's full stop or an ellipsis is not part of the token.
    while (word_end > at && text[word_end - 1] == '.') --word_end;
    const std::string_view word = text.substr(at, word_end - at);
    if (window > 0 && high_entropy_word(word)) {
      splice.replace(at, word_end);
    }
    if (secret_word(word)) {
      window = kWordsAfterName;
    } else if (window > 0) {
      --window;
    }
    at = end;
  }
  return std::move(splice).finish();
}

}  // namespace

bool high_entropy_word(std::string_view word) {
  if (word.size() < 16 || !std::ranges::all_of(word, token_char) || !letters_and_digits(word)) return false;
  // Shannon entropy per character: a generated token of this alphabet is near 4 bits and more; a
  // word with a few characters repeated ("aaaa1111aaaa1111") well under 3.
  std::array<int, 256> counts{};
  for (const char c : word) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (const int n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(word.size());
    bits -= p * std::log2(p);
  }
  return bits >= 3.0;
}

std::string redact_secret_shapes(std::string_view text) {
  std::string out = private_key_blocks(text);
  out = jwts(out);
  out = prefixed_keys(out);
  out = user_info(out);
  return tokens_after_secret_words(out);
}

}  // namespace quorvane::devtools

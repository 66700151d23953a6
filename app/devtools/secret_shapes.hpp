#pragma once
// Secrets known by their shape, whatever name (or none) they are logged under. A console line, a
// header the name rules do not know, a URL, a frame: every string of a DevTools event goes
// through this pass, and what it finds becomes "[redacted]":
// - a JWT (three, or two, dot-separated base64url parts, the first an encoded JSON header);
// - the body of a PEM private-key block (the BEGIN and END lines stay);
// - a key with a well-known issuer's prefix (kKeyPrefixes: the prefix stays, the rest goes);
// - URL user info that is a token rather than a user name (https://<token>@host);
// - a long high-entropy word within a few words after a word that names a secret ("key",
//   "token", "passcode", ...).
// What has none of these shapes is kept byte for byte: page numbers, hashes and ids in ordinary
// text, base64 images, boundaries.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::devtools {

struct KeyPrefix {
  std::string_view prefix;     // case-sensitive, as issued
  std::size_t min_rest;        // characters after the prefix a real key has at least
  std::string_view source;     // who issues keys of this form
};

// Secret keys only: publishable ones (a payment API's "pk_") name no secret and stay.
inline constexpr std::array<KeyPrefix, 31> kKeyPrefixes{{
    {"AKIA", 16, "cloud: Amazon Web Services access key id"},
    {"ASIA", 16, "cloud: Amazon Web Services temporary access key id"},
    {"AIza", 30, "cloud: Google API key"},
    {"ya29.", 20, "cloud: Google OAuth access token"},
    {"GOCSPX-", 20, "cloud: Google OAuth client secret"},
    {"dop_v1_", 40, "cloud: DigitalOcean personal access token"},
    {"ghp_", 30, "code host: GitHub personal access token"},
    {"gho_", 30, "code host: GitHub OAuth token"},
    {"ghu_", 30, "code host: GitHub user-to-server token"},
    {"ghs_", 30, "code host: GitHub server-to-server token"},
    {"ghr_", 30, "code host: GitHub refresh token"},
    {"github_pat_", 30, "code host: GitHub fine-grained token"},
    {"glpat-", 20, "code host: GitLab personal access token"},
    {"npm_", 30, "package registry: npm access token"},
    {"pypi-", 30, "package registry: PyPI API token"},
    {"xoxb-", 20, "chat: Slack bot token"},
    {"xoxp-", 20, "chat: Slack user token"},
    {"xoxa-", 20, "chat: Slack app token"},
    {"xoxr-", 20, "chat: Slack refresh token"},
    {"xoxe-", 20, "chat: Slack rotating token"},
    {"xapp-", 20, "chat: Slack app-level token"},
    {"sk_live_", 16, "payment: Stripe secret key"},
    {"sk_test_", 16, "payment: Stripe test secret key"},
    {"rk_live_", 16, "payment: Stripe restricted key"},
    {"whsec_", 20, "payment: Stripe webhook signing secret"},
    {"sq0csp-", 20, "payment: Square application secret"},
    {"sq0atp-", 20, "payment: Square access token"},
    {"sk-ant-", 20, "AI API: Anthropic API key"},
    {"sk-proj-", 20, "AI API: OpenAI project key"},
    {"sk-", 20, "AI API: OpenAI and compatible API keys"},
    {"hf_", 30, "AI API: Hugging Face access token"},
}};

// The pass above, for one string.
std::string redact_secret_shapes(std::string_view text);

// Whether a word looks like a generated credential: 16 characters and more of the token
// alphabet, letters and digits both, and not a repetition of a few characters.
bool high_entropy_word(std::string_view word);

}  // namespace quorvane::devtools

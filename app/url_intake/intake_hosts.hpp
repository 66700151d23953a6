#pragma once
// Which links link import accepts: https links to YouTube, Loom or Vimeo (or a subdomain), whose
// host resolves only to public addresses.
//
// The check is advisory for the downloader: yt-dlp resolves the name again itself and follows
// redirects of its own, so the address it finally connects to is not pinned to the one checked.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "url_intake/intake_setup.hpp"

namespace quorvane::url_intake {

inline constexpr std::string_view kNotHttpsVideoUrl = "that does not look like an https video URL";
// A NUL would cut the link where the downloader's argument ends, and a line break or a space
// would make it another link than the one shown.
inline constexpr std::string_view kLinkHasControlCharacters =
    "That link has a space, a line break or another control character in it. Paste the link alone.";
inline constexpr std::string_view kUnsupportedSource =
    "Unsupported source. quorvane can add videos from YouTube, Loom, and Vimeo.";
// The public-host rule's refusals in link import's own words (the resolver's detail is logged).
inline constexpr std::string_view kPrivateHost =
    "This link's site resolves to a private or internal address, so it can't be added";
inline constexpr std::string_view kHostNotFound = "Couldn't look up {} — check your internet connection";

// "youtube", "loom" or "vimeo" (or an extra host's kind); none for any other link.
std::optional<std::string> source_kind(std::string_view link, const IntakeSetup& setup);

// The site a link belongs to, as a user names it ("YouTube", "Loom", "Vimeo"), else its host.
std::string site_name(std::string_view link, const IntakeSetup& setup);

// No space or control character, then scheme and supported host; no name look-up.
Status validate_intake_url(std::string_view link, const IntakeSetup& setup);
// validate_intake_url, then the public-host rule on the link's host; its failures are told in
// link import's words, not the share rule's.
Status check_intake_url(std::string_view link, const IntakeSetup& setup);

}  // namespace quorvane::url_intake

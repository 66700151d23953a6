#include "url_intake/intake_hosts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace quorvane::url_intake {

namespace {

const std::array<SourceHost, 4>& builtin_hosts() {
  static const std::array<SourceHost, 4> hosts = {
      SourceHost{"youtube.com", "youtube"}, SourceHost{"youtu.be", "youtube"}, SourceHost{"loom.com", "loom"},
      SourceHost{"vimeo.com", "vimeo"}};
  return hosts;
}

bool host_matches(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::optional<std::string> source_kind(std::string_view link, const IntakeSetup& setup) {
  auto host = share::share_link_host(link);
  if (!host) return std::nullopt;
  for (const auto& row : builtin_hosts()) {
    if (host_matches(*host, row.domain)) return row.kind;
  }
  for (const auto& row : setup.extra_hosts) {
    if (host_matches(*host, row.domain)) return row.kind;
  }
  return std::nullopt;
}

std::string site_name(std::string_view link, const IntakeSetup& setup) {
  const auto kind = source_kind(link, setup);
  if (kind == "youtube") return "YouTube";
  if (kind == "loom") return "Loom";
  if (kind == "vimeo") return "Vimeo";
  return share::share_link_host(link).value_or("the site");
}

Status validate_intake_url(std::string_view link, const IntakeSetup& setup) {
  const auto control = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (std::ranges::any_of(link, control)) return fail(std::string(kLinkHasControlCharacters));
  if (!share::share_link_host(link)) return fail(std::string(kNotHttpsVideoUrl));
  if (!source_kind(link, setup)) return fail(std::string(kUnsupportedSource));
  return {};
}

Status check_intake_url(std::string_view link, const IntakeSetup& setup) {
  if (auto valid = validate_intake_url(link, setup); !valid) return valid;
  if (auto resolved = share::resolve_public_share_host(link, setup.resolver); !resolved) {
    const std::string& detail = resolved.error().detail();
    logging::log(logging::Area::UrlIntake, "host check of {} failed: {}", link, detail);
    if (detail.find("private or internal") != std::string::npos) return fail(std::string(kPrivateHost));
    return fail(fmt::format(fmt::runtime(kHostNotFound), share::share_link_host(link).value_or("the link's site")));
  }
  return {};
}

}  // namespace quorvane::url_intake

#pragma once
// The public-host rule for links that point at someone else's bucket: an https URL whose host
// resolves only to public addresses. Every request to such a host is preceded by the rule, and
// no such request follows a redirect.
//
// Private or internal: loopback, private, link-local, shared (carrier NAT), multicast and
// reserved IPv4 ranges (0/8, 192.0.0/24, 198.18/15, 240/4 and the broadcast address among them),
// the IPv6 unspecified and loopback addresses, unique-local, link-local, site-local and
// multicast ranges, and every IPv6 form that carries an IPv4 address (mapped, compatible, NAT64,
// 6to4) whose IPv4 address is private by the same table.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/result.hpp"

namespace quorvane::share {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four
  static std::optional<IpAddress> parse(std::string_view text);
};

// The host's addresses for port 443, in the resolver's order; an error text on failure.
using HostResolver = std::function<Result<std::vector<IpAddress>>(const std::string& host)>;
// getaddrinfo.
HostResolver system_resolver();

// The lower-cased host of an https link (user info, brackets and a numeric port removed).
std::optional<std::string> share_link_host(std::string_view link);

bool is_private_or_internal_address(const IpAddress& address);

// Fails (Transport) unless the link's host resolves, and only to public addresses.
core::CoreStatus resolve_public_share_host(std::string_view link, const HostResolver& resolver);

}  // namespace quorvane::share

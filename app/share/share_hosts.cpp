/*
 * Decides whether a share link's host may be contacted. resolve_public_share_host extracts the
 * host from the link, asks the given resolver for its addresses, and tests each one against the
 * private ranges. Addresses travel as raw bytes in network order, so the range tests index them
 * from the most significant byte. IPv6 forms that embed an IPv4 address are judged by the same
 * IPv4 table.
 */
#include "share/share_hosts.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "runtime/text.hpp"

namespace quorvane::share {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. IPv4 is tried first; a
  // successful IPv6 parse then fills all sixteen bytes.
  std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

HostResolver system_resolver() {
  return [](const std::string& host) -> Result<std::vector<IpAddress>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int code = ::getaddrinfo(host.c_str(), "443", &hints, &found); code != 0) return fail(gai_strerror(code));
    // Frees the list on every way out of the lambda, which is why the loop copies the address
    // bytes instead of keeping pointers.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
      IpAddress address;
      if (entry->ai_family == AF_INET) {
        std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
      } else if (entry->ai_family == AF_INET6) {
        address.v6 = true;
        std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      addresses.push_back(address);
    }
    return addresses;
  };
}

std::optional<std::string> share_link_host(std::string_view link) {
  link = trim_ascii(link);
  constexpr std::string_view kHttps = "https://";
  if (!link.starts_with(kHttps)) return std::nullopt;
  std::string_view authority = link.substr(kHttps.size());
  // The authority is cut off before the "@" search, so an "@" in the path or query cannot be taken
  // for the end of user info. The last "@" counts: "name@x@host" gives "host".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Brackets are removed because the resolver expects a bare IPv6 address; whatever follows the
    // closing bracket is ignored.
    host = authority.substr(1, close - 1);
  } else {
    host = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
      // "host:8443" gives "host". An empty or non-numeric port is not removed and stays part of
      // the host text.
      if (digits) host = authority.substr(0, colon);
    }
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

namespace {

// The masks cover ranges that end inside the second byte. For 172, a second byte of 31 gives 31 &
// 0xf0 = 16 and matches, while 32 gives 32 and does not. For 100, 127 & 0xc0 = 64 matches; for
// 198, 19 & 0xfe = 18 matches. Expects four readable bytes.
bool private_v4(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 100 && (a[1] & 0xc0) == 64) || (a[0] == 192 && a[1] == 0 && a[2] == 0) ||
         (a[0] == 198 && (a[1] & 0xfe) == 18) || a[0] >= 224;  // multicast, reserved 240/4, broadcast
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_private_or_internal_address(const IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return private_v4(b);
  if (all_zero(b, 15) && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  // For a first byte of 0xfe, testing the top bit of the second covers 0x80 to 0xff, so link-local
  // and site-local fall under one test.
  if (b[0] == 0xff || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0x80) == 0x80)) return true;  // multicast, ULA, link- and site-local
  // Forms that carry an IPv4 address: the address decides.
  bool mapped = all_zero(b, 10) && b[10] == 0xff && b[11] == 0xff;
  bool compatible = all_zero(b, 12);
  bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b + 4, 8);
  bool local_nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01;
  // These forms hold the IPv4 address in the last four bytes. 6to4 instead has it right after its
  // two-byte prefix, hence the different offset below.
  if (mapped || compatible || nat64 || local_nat64) return private_v4(b + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return private_v4(b + 2);  // 6to4
  return false;
}

core::CoreStatus resolve_public_share_host(std::string_view link, const HostResolver& resolver) {
  auto host = share_link_host(link);
  auto refuse = [](std::string text) { return core::core_fail(core::CoreError(core::CoreError::Kind::Transport, std::move(text))); };
  if (!host) return refuse("a share link must start with https:// and name a host");
  auto addresses = resolver(*host);
  if (!addresses) return refuse("could not resolve share host: " + addresses.error());
  // One private address refuses the whole host, even when the others are public, since a later
  // connection could pick any of them.
  for (const auto& address : *addresses) {
    if (is_private_or_internal_address(address)) {
      return refuse("refusing to fetch a share link that resolves to a private or internal address");
    }
  }
  // The loop accepts an empty list without testing anything, so a lookup that succeeds with no
  // addresses has to be refused here.
  if (addresses->empty()) return refuse("could not resolve share host");
  return {};
}

}  // namespace quorvane::share

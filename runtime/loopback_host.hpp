#pragma once
// The Host rule of the servers this process runs on 127.0.0.1: a request whose Host names some
// other site is a web page's request that a DNS rebinding brought here, and is refused.
#include <optional>
#include <string_view>

namespace quorvane {

// On the first Host header's value: the host part ("[...]" or the text before the first ":")
// must be exactly 127.0.0.1, localhost or [::1]; the port is not examined. No Host: refused.
bool loopback_host_allowed(std::optional<std::string_view> host);

}  // namespace quorvane

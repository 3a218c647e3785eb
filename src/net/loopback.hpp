#pragma once

#include <string_view>

namespace kovra::net {

// True when `host` (no port, no brackets) is a literal IP address in the loopback range:
// 127.0.0.0/8, ::1, or IPv4 loopback in IPv6-mapped form.
bool isLoopbackIP(std::string_view host);

}  // namespace kovra::net

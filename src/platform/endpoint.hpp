#pragma once

#include <string_view>

#include "base/result.hpp"

namespace kovra {

// Accepts an https URL with a host, or an http URL whose host is a literal loopback IP
// (127.0.0.0/8, ::1, or IPv4 loopback in IPv6-mapped form), with no user information, query,
// fragment, or path other than "" or "/". The error text is internal.
Result<void> validateEndpoint(std::string_view endpoint);

// True when `host` (no port, no brackets) is a literal IP address in the loopback range.
bool isLoopbackIP(std::string_view host);

}  // namespace kovra

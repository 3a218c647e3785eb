#pragma once

#include <string_view>

#include "base/result.hpp"

namespace kovra {

// Accepts an https URL with a host, or an http URL whose host is a literal loopback IP
// (net::isLoopbackIP), with no user information, query,
// fragment, or path other than "" or "/". The error text is internal.
Result<void> validateEndpoint(std::string_view endpoint);

}  // namespace kovra

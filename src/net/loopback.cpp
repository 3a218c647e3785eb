/*
 * Decides whether a host is a literal loopback address by parsing it with inet_pton, first as IPv4
 * and then as IPv6.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace kovra::net {

bool isLoopbackIP(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, loopback, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
}

}  // namespace kovra::net

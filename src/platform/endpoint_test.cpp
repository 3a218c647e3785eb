/*
 * Tables of endpoints that validateEndpoint must accept or reject, covering letter case in scheme
 * and host, ports, bracketed IPv6, and http limited to literal loopback addresses.
 */
#include "platform/endpoint.hpp"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(ValidateEndpoint, AcceptsHttpsAndLoopbackHttpOnly) {
  const char* accepted[] = {
      "https://platform.example.com",
      "https://platform.example.com:8443",
      "https://platform.example.com/",
      "HTTPS://Platform.Example.com",
      "http://127.0.0.1:8080",
      "http://127.1.2.3",
      "http://[::1]:9000",
      "http://[::ffff:127.0.0.1]:80",
      "https://10.0.0.1",
      "HtTp://127.0.0.1/",
  };
  for (const char* e : accepted) EXPECT_TRUE(validateEndpoint(e)) << e;
  // Each entry breaks a rule: a name instead of a loopback IP for http, a path other than "/",
  // user information, any query or fragment, a missing "//" or host, a non-numeric port, or a
  // scheme that does not start with a letter.
  const char* rejected[] = {
      "",
      "http://localhost:8080",
      "http://10.0.0.1",
      "http://127.0.0.01",
      "http://[fe80::1%25eth0]",
      "https://host/api",
      "https://host//",
      "https://user@host",
      "https://user:pw@host",
      "https://@host",
      "https://host?",
      "https://host?a=b",
      "https://host#",
      "https://host/#x",
      "ftp://127.0.0.1",
      "https:host",
      "https:/host",
      "https://",
      "https://:443",
      "https://host:8x",
      "host.example.com",
      "https://ho st",
      "http://0x7f.0.0.1",
      "1http://127.0.0.1",
  };
  for (const char* e : rejected) EXPECT_FALSE(validateEndpoint(e)) << e;
}

}  // namespace
}  // namespace kovra

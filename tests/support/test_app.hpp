#pragma once

// An App wired to in-memory writers, a fake HTTP client and an environment map.

#include <map>
#include <string>

#include "app/app.hpp"
#include "tests/support/fake_client.hpp"

namespace kovra::testing {

struct TestApp {
  StringWriter out, err;
  FakeClient client;
  std::map<std::string, std::string, std::less<>> env;
  CancelContext context;
  App app;

  TestApp() {
    app = NewApp(out, err, client);
    app.Getenv = [this](std::string_view name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    app.Context = &context;
  }
  TestApp(const TestApp&) = delete;
};

}  // namespace kovra::testing

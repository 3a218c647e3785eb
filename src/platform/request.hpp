#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "net/http.hpp"
#include "platform/app.hpp"
#include "platform/config.hpp"

namespace kovra {

inline constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The Accept-Language tag of the current language: "zh-CN", "en-US", or "" for anything else.
std::string_view languageTag(std::string_view lang);

// The endpoint without trailing "/" followed by `path`.
std::string platformURL(std::string_view endpoint, std::string_view path);

// What a platform request asks for: a JSON answer, or the live log stream.
enum class Accept { json, eventStream };

// The headers of every platform request: the bearer token, the JSON content type (not on the
// stream), Accept, and the Accept-Language tag of `lang`.
net::Headers platformHeaders(std::string_view token, std::string_view lang, Accept accept);

// The GET of the live log stream at the endpoint of `config` + `path` (query included), with
// the platform headers for the event stream and no overall time limit (the caller sets the
// stream's own limits).
net::HttpRequest streamRequest(std::string_view token, std::string_view lang, const Config& config,
                               std::string_view path);

// One platform call. Sends `method` to the endpoint of `config` + `path` (query included) with
// the bearer token, JSON and language headers and `body` as compact JSON; reads at most
// 4 MiB + 1 byte within 30 seconds (or within `limit`, when the caller needs less), unwraps
// the envelope and returns the raw text of `data`
// (in the answer's own memory, which is large-page backed once the answer outgrows 64 KiB).
// Errors: cli.transport (Error::isTransport: nothing usable arrived), cli.response (body
// unreadable, too large or not a valid envelope, data missing or null), or an api error
// (Error::isApi) carrying the platform's code, with the cli.apiError text plus
// " (HTTP <status>)" and the status (Error::httpStatus) for a non-2xx status.
Result<LargeString> request(App& app, std::string_view token, std::string_view method,
                            std::string_view path, const std::optional<json::Value>& body,
                            const Config& config, net::Clock::duration limit = kRequestTimeout);

// The same call for a caller that decodes `data` into a record: `data` is decoded into `data`
// in the pass that reads the envelope (the common answer is read once). Returns the answer's
// memory, whose contents are unspecified (the caller may reuse it). The errors, and their order,
// are those of request() above followed by json::decode of what it returns: request()'s errors
// first, then Error::domain("cli.response") for a `data` that does not decode into the record.
// The record's fields are stored only on success; on a failure, what its arrayAsRead()
// callbacks kept is the caller's to drop.
Result<LargeString> request(App& app, std::string_view token, std::string_view method,
                            std::string_view path, const std::optional<json::Value>& body,
                            const Config& config, const json::Record& data);

}  // namespace kovra

#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kovra {

// Checks the form of a --working-dir reference and gives it trimmed of White_Space; an empty
// result means no working directory. Accepted, at most 1,024 code points, no control
// characters:
//  - a workspace resource "ART-" followed by 1 to 124 letters, digits, "_" or "-";
//  - an absolute path: "/" but not "//" first, nothing else checked;
//  - "ixu://bucket/path" with a bucket of 3 to 63 characters [a-z0-9-], no "-" at either end;
//  - "file:/path" or "file:///path" (no host).
// A URI must have its scheme in lower case, no user information, a decoded path longer than
// "/" without control characters, and none of the characters blank ? # < > " { } | ^ ` \ [ ].
// Failures are the domain error cli.workingDir.
Result<std::string> normalizeWorkingDir(std::string_view text);

}  // namespace kovra

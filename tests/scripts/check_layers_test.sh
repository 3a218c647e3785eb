#!/usr/bin/env bash
# scripts/check-layers on a small tree: each spelling of an include that points up or sideways
# is reported at its line, and what points down (or names no file under src/) passes.
# Usage: tests/scripts/check_layers_test.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() { mkdir -p "$tree/$(dirname "$1")"; printf '%s\n' "$2" >"$tree/$1"; }
for header in src/base/a.hpp src/text/t.hpp src/logs/l.hpp src/platform/p.hpp src/cli/c.hpp; do
  put "$header" '#pragma once'
done

# What must pass: downward, own folder, system headers, a test including its folder's sibling.
put src/text/fine.cpp '#include "base/a.hpp"
#include <base/a.hpp>
#include "../base/a.hpp"
#include "t.hpp"
#include "./t.hpp"
#include "src/base/a.hpp"
#include <vector>
#include <net/if.h>
#include "gtest/gtest.h"'
put src/logs/side_test.cpp '#include "platform/p.hpp"'

if ! out=$("$root/scripts/check-layers" "$tree" 2>&1); then
  echo "FAIL: a tree whose includes point down was refused:" >&2
  echo "$out" >&2
  exit 1
fi

# Each file below holds one include that must be caught, on its second line.
declare -A spellings=(
  [src/text/quoted.cpp]='#include "cli/c.hpp"'
  [src/text/angle.cpp]='#include <cli/c.hpp>'
  [src/text/parent.cpp]='#include "../cli/c.hpp"'
  [src/text/dot_parent.cpp]='#include "./../logs/l.hpp"'
  [src/text/inner_parent.cpp]='#include "base/../platform/p.hpp"'
  [src/text/from_top.cpp]='#include "src/cli/c.hpp"'
  [src/text/blanks.cpp]='  #  include   <logs/l.hpp>'
  [src/text/comment.cpp]='#include /* why */ "cli/c.hpp"'
  [src/logs/sibling.cpp]='#include "platform/p.hpp"'
  [src/base/up.hpp]='#include "text/t.hpp"'
)
for file in "${!spellings[@]}"; do put "$file" "#pragma once
${spellings[$file]}"; done
put src/extra/x.cpp '#include "base/a.hpp"'

status=0
out=$("$root/scripts/check-layers" "$tree" 2>&1) || status=$?
fail=0
if [ "$status" -ne 1 ]; then
  echo "FAIL: exit status $status, not 1" >&2
  fail=1
fi
for file in "${!spellings[@]}"; do
  if [ "$(grep -c "^$file:2: includes " <<<"$out")" -ne 1 ]; then
    echo "FAIL: not reported once: $file: ${spellings[$file]}" >&2
    fail=1
  fi
done
grep -q '^check-layers: src/extra/ has no layer' <<<"$out" || { echo "FAIL: src/extra/ not reported" >&2; fail=1; }
if grep -q 'fine.cpp\|side_test.cpp' <<<"$out"; then
  echo "FAIL: a downward include was reported" >&2
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "$out" >&2
  exit 1
fi
echo "check-layers test: every spelling caught"

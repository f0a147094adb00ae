#!/bin/sh
# Builds and runs the rounding benchmark: decimal rounding against
# std::round(x * 10^p) / 10^p, per value, on the same values.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
core="$here/../src/core"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
${CXX:-g++} -O2 -std=c++20 -Wall -Wextra -I"$here/../src" \
    "$here/rounding_bench.cpp" "$core/rounding.cpp" -o "$out/rounding_bench"
"$out/rounding_bench" "$@"

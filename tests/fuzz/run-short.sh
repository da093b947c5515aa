#!/bin/sh
# A short fuzz run for the test suite: TARGET FOUND SEEDS [libFuzzer options].
# FOUND starts empty each time, so every run tries the same inputs (given
# -seed) and nothing is written among the committed SEEDS.
set -eu
target=$1 found=$2 seeds=$3
shift 3
rm -rf "$found"
mkdir -p "$found"
exec "$target" "$found" "$seeds" "$@"

#!/usr/bin/env bash
# Runs the secret powers under valgrind's memcheck with the secrets marked
# undefined (tests/ctcheck/ct_power.cpp): any report of a conditional jump,
# conditional move or address that depends on them is a place where the
# time of the power could tell something of the key.
set -euo pipefail
build=${1:-build}
exec valgrind --error-exitcode=3 --track-origins=yes "$build/tests/ct_power"

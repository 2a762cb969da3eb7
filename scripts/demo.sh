#!/usr/bin/env bash
# A short, real session in a throw-away key directory.
set -uo pipefail
build=${1:-build}
vek=$(cd "$build" && pwd)/vek
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export VEKPATH="$dir" HOME="$dir"
cd "$dir"
step() { printf '\n$ %s\n' "$*"; "$@"; printf '[exit status %d]\n' $?; }
step "$vek"
step "$vek" -h
echo "secret plans" > plans.txt
step "$vek" -w plans.txt
step ls -la

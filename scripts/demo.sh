#!/usr/bin/env bash
# A short, real session in a throw-away key directory: the banner, the usage
# summary, a setting, and a file wiped for good.
set -uo pipefail
build=${1:-build}
vek=$(cd "$build" && pwd)/vek
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export VEKPATH="$dir" HOME="$dir"
cd "$dir"
# Shows the command as typed ("vek" for the built binary), runs it and its status.
step() {
  printf '\n$ %s\n' "$*"
  if [ "$1" = vek ]; then shift; "$vek" "$@"; else "$@"; fi
  printf '[exit status %d]\n' $?
}

printf 'VERBOSE = 1\nARMORLINES = 0x200\n' > vek.ini
step cat vek.ini
step vek
step vek -h
step vek +armor=maybe -w nothing
echo "secret plans" > plans.txt
step ls -l plans.txt
step vek -w plans.txt
step ls -la

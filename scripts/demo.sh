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

# A conventional round trip: encrypt under a pass phrase, decrypt, compare.
seq 1 2000 | sed 's/^/ledger entry /' > ledger.txt
step vek -c ledger.txt -z "demo pass phrase"
step ls -l ledger.vek
step vek ledger.vek -o ledger.back -z "demo pass phrase"
step cmp ledger.txt ledger.back
step vek ledger.vek -o ledger.back -z "wrong phrase" +batchmode=on

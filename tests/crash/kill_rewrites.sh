#!/usr/bin/env bash
# Keyring and seed-file rewrites killed with SIGKILL at random moments.
#   tests/crash/kill_rewrites.sh BUILD [RUNS]     (20 in .ci/run, 200 nightly)
# Each run starts one rewrite in a key directory holding some tens of keys
# (key generation, a keyring sort, a run that rewrites the seed file), kills
# it after a random delay within the time such a run takes, and then checks
# every keyring: it reads whole (tests ringcheck), or is missing with its
# ".bak" backup reading whole; and it holds the keys it held before, or
# those and the one new key of a key generation: no key lost, none torn. The
# seed file is never short. Ends non-zero at the first violation, and prints
# the figures: runs, runs killed before the end, keyrings restored from their
# backups, temporary files left behind by the killed runs.
set -euo pipefail
build="$(cd "$1" && pwd)"
runs="${2:-200}"
vek="$build/vek"
veksort="$build/veksort"
ringcheck="$build/tests/ringcheck"
for tool in "$vek" "$veksort" "$ringcheck"; do
    [ -x "$tool" ] || { echo "kill_rewrites: $tool not built" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
keys="$work/keys"
mkdir -p "$keys"
export VEKPATH="$keys" HOME="$work" TZ=UTC
unset VEKPASS VEKPASSFD TMP TMPDIR || true
cd "$work"
printf '\n\n' >empty-passphrase
head -c 20000 /dev/urandom >data.bin

fail() { echo "kill_rewrites: run $run ($op): $*" >&2; ls -la "$keys" >&2; exit 1; }

# The keys of a keyring, one line each, sorted; empty for a missing file.
keys_of() { [ -e "$1" ] && "$ringcheck" "$1" || true; }

# Checks one keyring after a run: reads whole (or its backup does, when the
# keyring itself is missing), and holds `before` or `before` plus one key.
check_ring() {
    local ring="$1" before="$2" grows="$3" now extra
    local bak="${ring%.vek}.bak"
    if [ -e "$ring" ]; then
        "$ringcheck" "$ring" >"$work/now" || fail "$(basename "$ring") is torn"
    elif [ -e "$bak" ]; then
        "$ringcheck" "$bak" >"$work/now" || fail "$(basename "$ring") missing and its backup torn"
        cp "$bak" "$ring"
        restored=$((restored + 1))
    else
        fail "$(basename "$ring") and its backup are missing"
    fi
    # Every key of before is still there (as a multiset).
    extra=$(comm -13 "$before" "$work/now" | wc -l)
    [ -z "$(comm -23 "$before" "$work/now")" ] || fail "$(basename "$ring") lost keys"
    if [ "$grows" = yes ]; then
        [ "$extra" -le 1 ] || fail "$(basename "$ring") gained $extra keys"
    else
        [ "$extra" -eq 0 ] || fail "$(basename "$ring") gained $extra keys"
    fi
}

# The starting keyrings: keys enough that a rewrite takes a while.
for i in $(seq 1 40); do
    "$vek" -kg 384 -u "Start Key $i <start$i@example.org>" <empty-passphrase >/dev/null 2>&1 ||
        { echo "kill_rewrites: key generation failed" >&2; exit 1; }
done

# One operation of the given kind, started in the background; sets pid.
start_op() {
    case "$1" in
    keygen) "$vek" -kg 384 -u "Crash Key $run <crash$run@example.org>" <empty-passphrase >/dev/null 2>&1 & ;;
    sortpub) "$veksort" "${sort_modes[$((run % 4))]}" "$keys/pubring.vek" </dev/null >/dev/null 2>&1 & ;;
    sortsec) "$veksort" "${sort_modes[$((run % 4))]}" "$keys/secring.vek" </dev/null >/dev/null 2>&1 & ;;
    seed) "$vek" +batchmode +force -c -z "crash pass" data.bin -o "$work/out.vek" </dev/null >/dev/null 2>&1 & ;;
    esac
    pid=$!
}
sort_modes=(+k -u +s -d)
ops=(keygen sortpub sortsec seed)

# A pipe that never delivers: `read -t` on it waits without starting a
# process, so short delays stay short.
exec {idle}<> <(:)

# How long each operation takes when it runs to the end, in microseconds.
declare -A took
for op in "${ops[@]}"; do
    run=0
    t0=$(date +%s%N)
    start_op "$op"
    wait "$pid" || true
    took[$op]=$(( ($(date +%s%N) - t0) / 1000 ))
done

[ -n "${KILL_VERBOSE:-}" ] && for op in "${ops[@]}"; do echo "$op: ${took[$op]} us"; done
killed=0 restored=0 leftovers=0 halves=0
declare -A left=([keygen]=0 [sortpub]=0 [sortsec]=0 [seed]=0)
for run in $(seq 1 "$runs"); do
    op=${ops[$((RANDOM % ${#ops[@]}))]}
    keys_of "$keys/pubring.vek" >"$work/pub-before"
    keys_of "$keys/secring.vek" >"$work/sec-before"
    # A delay anywhere in the usual time of the run.
    span=$(( took[$op] * 8 / 10 + 1 ))
    delay=$(( (RANDOM * 32768 + RANDOM) % span ))
    start_op "$op"
    read -r -t "$(printf '0.%06d' "$delay")" -u "$idle" || true
    kill -9 "$pid" 2>/dev/null || true
    status=0
    wait "$pid" 2>/dev/null || status=$?
    [ "$status" -eq 137 ] && killed=$((killed + 1))
    grows=no
    [ "$op" = keygen ] && grows=yes
    check_ring "$keys/pubring.vek" "$work/pub-before" "$grows"
    check_ring "$keys/secring.vek" "$work/sec-before" "$grows"
    # Killed between the two rewrites of a key generation, the secret
    # keyring holds the new key and the public one does not yet; counted.
    if [ "$grows" = yes ] &&
        [ "$(keys_of "$keys/secring.vek" | wc -l)" -gt "$(wc -l <"$work/sec-before")" ] &&
        [ "$(keys_of "$keys/pubring.vek" | wc -l)" -eq "$(wc -l <"$work/pub-before")" ]; then
        halves=$((halves + 1))
    fi
    if [ -e "$keys/randseed.bin" ]; then
        size=$(stat -c %s "$keys/randseed.bin")
        [ "$size" -eq 1560 ] || fail "randseed.bin holds $size bytes"
    fi
    # A killed run cannot remove its temporary files (the keyring copies, the
    # stages of an encryption, the new seed file); count them and clear them
    # away so that they do not use up the temporary names.
    for f in "$keys"/* "$keys"/.[!.]* "$work"/*.\$[0-9][0-9]; do
        [ -e "$f" ] || continue
        case "${f##*/}" in pubring.vek|pubring.bak|secring.vek|secring.bak|randseed.bin) continue ;; esac
        leftovers=$((leftovers + 1))
        left[$op]=$((left[$op] + 1))
        rm -f "$f"
    done
done
[ -n "${KILL_VERBOSE:-}" ] && ls -a "$keys"
echo "kill_rewrites: $runs runs, $killed killed before the end, $restored keyrings taken from their backups," \
     "$leftovers temporary files left by killed runs (key generation ${left[keygen]}, sorts" \
     "$((left[sortpub] + left[sortsec])), encryption with a seed-file rewrite ${left[seed]})," \
     "$halves new secret keys whose public key was not yet stored;" \
     "no keyring torn, no key lost"

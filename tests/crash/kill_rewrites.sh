#!/usr/bin/env bash
# Keyring and seed-file rewrites killed with SIGKILL at random moments.
#   tests/crash/kill_rewrites.sh BUILD [RUNS]     (20 in .ci/run, 200 nightly)
# Each run starts one rewrite in a key directory holding some tens of keys
# (key generation, adding a key file, removing a key, a keyring sort, a run
# that rewrites the seed file), kills it after a random delay within the
# time such a run takes, and then checks every keyring: it reads whole
# (tests ringcheck), or is missing with its ".bak" backup reading whole; and
# it holds the keys it held before, or those changed as the run changes
# them (one key more after a generation or an addition, one fewer after a
# removal): no other key lost, none torn. The seed file is never short.
# (Certification, editing and the maintenance pass are killed the same way
# by tests/scripts/kill_rewrites.sh.) Ends non-zero at the first violation, and prints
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
# keyring itself is missing), and holds `before`, or `before` changed by at
# most one key the way `change` says (same, grow, shrink).
check_ring() {
    local ring="$1" before="$2" change="$3" extra lost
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
    # As multisets: keys gained, and keys of before that are gone.
    extra=$(comm -13 "$before" "$work/now" | wc -l)
    lost=$(comm -23 "$before" "$work/now" | wc -l)
    [ "$extra" -eq 0 ] && [ "$lost" -eq 0 ] || changed=$((changed + 1))
    case "$change" in
    same) [ "$extra" -eq 0 ] && [ "$lost" -eq 0 ] ;;
    grow) [ "$extra" -le 1 ] && [ "$lost" -eq 0 ] ;;
    shrink) [ "$extra" -eq 0 ] && [ "$lost" -le 1 ] ;;
    esac || fail "$(basename "$ring") gained $extra keys and lost $lost ($change expected)"
}

# The starting keyrings: keys enough that a rewrite takes a while.
for i in $(seq 1 40); do
    "$vek" -kg 384 -u "Start Key $i <start$i@example.org>" <empty-passphrase >/dev/null 2>&1 ||
        { echo "kill_rewrites: key generation failed" >&2; exit 1; }
done

# Key files of keys that are not in the keyrings, for the additions.
mkdir -p "$work/pool"
head -c 1560 /dev/urandom >"$work/pool/randseed.bin"
for i in $(seq 1 30); do
    VEKPATH="$work/pool" "$vek" -kg 384 -u "Pool Key $i <pool$i@example.org>" <empty-passphrase >/dev/null 2>&1 &&
        VEKPATH="$work/pool" "$vek" +batchmode -kx "Pool Key $i <" "$work/pool$i.key" </dev/null >/dev/null 2>&1 ||
        { echo "kill_rewrites: no pool key $i" >&2; exit 1; }
done

# One operation of the given kind, started in the background; sets pid.
start_op() {
    case "$1" in
    keygen) "$vek" -kg 384 -u "Crash Key $run <crash$run@example.org>" <empty-passphrase >/dev/null 2>&1 & ;;
    sortpub) "$veksort" "${sort_modes[$((run % 4))]}" "$keys/pubring.vek" </dev/null >/dev/null 2>&1 & ;;
    sortsec) "$veksort" "${sort_modes[$((run % 4))]}" "$keys/secring.vek" </dev/null >/dev/null 2>&1 & ;;
    seed) "$vek" +batchmode +force -c -z "crash pass" data.bin -o "$work/out.vek" </dev/null >/dev/null 2>&1 & ;;
    add) "$vek" +batchmode -ka "$work/pool$(( run % 30 + 1 )).key" </dev/null >/dev/null 2>&1 & ;;
    remove) "$vek" +batchmode +force -kr "Start Key $(( run % 40 + 1 )) <" </dev/null >/dev/null 2>&1 & ;;
    esac
    pid=$!
}
sort_modes=(+k -u +s -d)
ops=(keygen add remove sortpub sortsec seed)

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
killed=0 restored=0 leftovers=0 halves=0 changed=0
declare -A left=([keygen]=0 [add]=0 [remove]=0 [sortpub]=0 [sortsec]=0 [seed]=0)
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
    case "$op" in
    keygen) pub=grow sec=grow ;;
    add) pub=grow sec=same ;;
    remove) pub=shrink sec=same ;;
    *) pub=same sec=same ;;
    esac
    check_ring "$keys/pubring.vek" "$work/pub-before" "$pub"
    check_ring "$keys/secring.vek" "$work/sec-before" "$sec"
    # Killed between the two rewrites of a key generation, the secret
    # keyring holds the new key and the public one does not yet; counted.
    if [ "$op" = keygen ] &&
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
echo "kill_rewrites: $runs runs, $killed killed before the end, $changed keyrings changed," \
     "$restored keyrings taken from their backups," \
     "$leftovers temporary files left by killed runs (key generation ${left[keygen]}," \
     "additions ${left[add]}, removals ${left[remove]}, sorts" \
     "$((left[sortpub] + left[sortsec])), encryption with a seed-file rewrite ${left[seed]})," \
     "$halves new secret keys whose public key was not yet stored;" \
     "no keyring torn, no key lost"

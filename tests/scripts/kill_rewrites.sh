#!/usr/bin/env bash
# Kills vek with SIGKILL at random points of a certification (-ks), an edit
# (-ke) and a maintenance pass (-km), each many times, and checks that every
# keyring is then in its old state or its new one, never torn, and that a
# keyring in its new state has the old one as its backup.
#   kill_rewrites.sh VEK [RUNS_PER_KIND] [PARALLEL]
set -u
VEK=$1
RUNS=${2:-40}
PARALLEL=${3:-8}
WORK=$(mktemp -d /tmp/vekkill.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$WORK"' EXIT

quiet() { "$@" </dev/null >/dev/null 2>&1; }
in_dir() { local d=$1; shift; (cd "$d" && VEKPATH="$d" HOME="$d" "$@"); }

# The starting keyrings: Alice's own key (no pass phrase) and Bob's key.
T="$WORK/template"; mkdir -p "$T" "$WORK/bob"
head -c 1560 /dev/urandom >"$T/randseed.bin"; cp "$T/randseed.bin" "$WORK/bob/"
printf '\n\n' | in_dir "$T" "$VEK" -kg 384 -u "Alice <a@x>" +autosign=off >/dev/null 2>&1 || { echo "keygen failed"; exit 1; }
printf '\n\n' | in_dir "$WORK/bob" "$VEK" -kg 384 -u "Bob <b@x>" +autosign=off >/dev/null 2>&1 || { echo "keygen failed"; exit 1; }
in_dir "$WORK/bob" quiet "$VEK" -kx Bob "$WORK/bob.key" +batchmode=on
in_dir "$T" quiet "$VEK" -ka "$WORK/bob.key" +batchmode=on
rm -f "$T"/*.bak

# What each kind of run does, in the directory $2: the shell is replaced by
# vek, so that the process killed is vek itself.
printf 'y\nAlice Two <a2@x>\nn\nn\n' >"$WORK/edit.in"
exec_kind() {
    cd "$2" || exit 1
    export VEKPATH="$2" HOME="$2"
    case $1 in
        certify) exec "$VEK" -ks Bob -u Alice +batchmode=on </dev/null >/dev/null 2>&1 ;;
        edit) exec "$VEK" -ke Alice +autosign=off <"$WORK/edit.in" >/dev/null 2>&1 ;;
        maintain) exec "$VEK" -km +batchmode=on </dev/null >/dev/null 2>&1 ;;
    esac
}
certify() { (exec_kind certify "$1"); }
edit() { (exec_kind edit "$1"); }
maintain() { (exec_kind maintain "$1"); }
# The maintenance pass gets work to do: Bob's key certified, and the
# validity of his user ID cleared again.
M="$WORK/mtemplate"; cp -r "$T" "$M"; certify "$M"
at=$(LC_ALL=C grep -obUaP '\xB4\x09Bob <b@x>\xB0\x01' "$M/pubring.vek" | head -1 | cut -d: -f1)
[ -n "$at" ] || { echo "Bob's user ID not found"; exit 1; }
printf '\000' | dd of="$M/pubring.vek" bs=1 seek=$((at + 13)) conv=notrunc status=none
rm -f "$M"/*.bak

# The state of a keyring directory: listing with signatures (certify), or the
# bytes of both keyrings (edit, maintain).
listing() { in_dir "$1" "$VEK" -kvv +batchmode=on 2>/dev/null | grep -v '^Key ring: '; }
state() {
    case $2 in
        certify) listing "$1" ;;
        *) cat "$1/pubring.vek" "$1/secring.vek" | od -An -tx1 | tr -d ' \n'; echo ;;
    esac
}

# Old and new states of each kind, from uninterrupted runs.
for kind in certify edit maintain; do
    src=$T; [ $kind = maintain ] && src=$M
    rm -rf "$WORK/$kind.old" "$WORK/$kind.new"; cp -r "$src" "$WORK/$kind.old"; cp -r "$src" "$WORK/$kind.new"
    $kind "$WORK/$kind.new"
    state "$WORK/$kind.old" $kind >"$WORK/$kind.old.state"
    state "$WORK/$kind.new" $kind >"$WORK/$kind.new.state"
    if cmp -s "$WORK/$kind.old.state" "$WORK/$kind.new.state"; then echo "$kind: the run changed nothing"; exit 1; fi
done

one_run() {  # kind number
    local kind=$1 i=$2 d="$WORK/run.$1.$2" src=$T
    [ $kind = maintain ] && src=$M
    cp -r "$src" "$d"
    (exec_kind $kind "$d") & local pid=$!
    # A random point of the run, which takes some milliseconds.
    sleep "$(printf '0.%04d' $(( RANDOM % ${KILL_WINDOW_TENTHS_MS:-80} )))"
    kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null
    state "$d" $kind >"$d.state"
    for ring in pubring secring; do
        rm -f "$d/$ring.vek.lock"
        ls "$d" | grep -q '\.\$' && rm -f "$d"/*.\$*
    done
    # A keyring that changed keeps the old one as its backup.
    for ring in pubring secring; do
        if ! cmp -s "$d/$ring.vek" "$src/$ring.vek" && ! cmp -s "$d/$ring.bak" "$src/$ring.vek"; then
            echo "$kind $i: $ring backup lost"; return
        fi
    done
    if cmp -s "$d.state" "$WORK/$kind.old.state"; then
        echo old
    elif cmp -s "$d.state" "$WORK/$kind.new.state"; then
        echo new
    elif [ $kind = edit ]; then
        # The two keyrings of an edit are replaced one after the other:
        # each one alone is old or new.
        for ring in pubring secring; do
            if ! cmp -s "$d/$ring.vek" "$src/$ring.vek" && ! cmp -s "$d/$ring.vek" "$WORK/edit.new/$ring.vek"; then
                echo "$kind $i: $ring torn"; return
            fi
        done
        echo half
    else
        echo "$kind $i: torn"
    fi
    [ -n "${KEEP:-}" ] || rm -rf "$d" "$d.state"
}
export -f one_run exec_kind certify edit maintain in_dir state listing quiet
export WORK T M VEK

for kind in certify edit maintain; do for i in $(seq 1 "$RUNS"); do echo "$kind $i"; done; done |
    xargs -P "$PARALLEL" -n 2 bash -c 'one_run "$0" "$1"' >"$WORK/results"

total=$(wc -l <"$WORK/results")
bad=$(grep -cv '^\(old\|new\|half\)$' "$WORK/results")
echo "runs: $total, old: $(grep -c '^old$' "$WORK/results"), new: $(grep -c '^new$' "$WORK/results"), half: $(grep -c '^half$' "$WORK/results"), torn: $bad"
grep -v '^\(old\|new\|half\)$' "$WORK/results" | head -5
[ "$bad" -eq 0 ] && [ "$total" -ge 100 ]

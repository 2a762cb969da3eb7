#!/usr/bin/env bash
# vek and veksort on a file system that fills up.
#   tests/crash/full_disk.sh BUILD
# Runs in a private mount namespace on a small tmpfs when it can mount one
# (as root, or where unprivileged namespaces are allowed); otherwise each
# run gets a file size limit (ulimit -f) with SIGXFSZ ignored, so writes
# fail with EFBIG instead. Each operation (conventional and public-key
# encryption, armored output, decryption, signing, key generation, adding
# and removing keys, a keyring sort, a seed-file rewrite) runs with a few amounts of room left. Whenever
# it cannot finish it must print a message, end with a non-zero status, and
# leave the input and the keyrings as they were, no output file under the
# output name and no temporary file. Prints the figures at the end.
set -euo pipefail
build="$(cd "$1" && pwd)"
vek="$build/vek"
veksort="$build/veksort"
ringcheck="$build/tests/ringcheck"
fixtures="$(cd "$(dirname "$0")/../fixtures/foreign" && pwd)"

# FULL_DISK_MODE=ulimit skips the tmpfs.
if [ "${FULL_DISK_MODE:-}" != ulimit ] && [ -z "${FULL_DISK_INNER:-}" ] && unshare -m --propagation private true 2>/dev/null; then
    exec unshare -m --propagation private env FULL_DISK_INNER=1 "$0" "$@"
fi
work="$(mktemp -d)"
cleanup() {
    mountpoint -q "$work/fs" 2>/dev/null && umount "$work/fs"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/fs"
mode=ulimit
if [ -n "${FULL_DISK_INNER:-}" ] && mount -t tmpfs -o size=1m,mode=0700 tmpfs "$work/fs" 2>/dev/null; then
    mode=tmpfs
fi
fs="$work/fs"
export HOME="$work" TZ=UTC
unset VEKPASS VEKPASSFD TMP TMPDIR || true

# A fresh key directory and inputs on the file system, made while it has room.
prepare() {
    rm -rf "$fs"/* "$work/ref"
    mkdir -p "$fs/keys" "$work/ref"
    cp "$fixtures/alice/pubring.vek" "$fixtures/alice/secring.vek" "$fs/keys/"
    head -c 1560 /dev/urandom >"$fs/keys/randseed.bin"
    chmod 600 "$fs/keys/randseed.bin"
    seq 1 30000 >"$fs/text.txt"
    cp "$work/message.vek" "$fs/message.vek"
    cp "$fixtures/bob/pubring.vek" "$fs/bob.key"
    cp -a "$fs/keys" "$fs/text.txt" "$fs/message.vek" "$work/ref/"
}

# Fills the file system, then frees `pages` pages of 4 KiB.
fill() {
    local pages="$1"
    if [ "$mode" = tmpfs ]; then
        cat /dev/zero >"$fs/filler" 2>/dev/null || true
        local size
        size=$(stat -c %s "$fs/filler")
        truncate -s $(( size > pages * 4096 ? size - pages * 4096 : 0 )) "$fs/filler"
    fi
}

export VEKPATH="$work/msgkeys"
mkdir -p "$VEKPATH"
cp "$fixtures/alice/pubring.vek" "$VEKPATH/"
head -c 1560 /dev/urandom >"$VEKPATH/randseed.bin"
seq 1 30000 >"$work/plain.txt"
"$vek" +batchmode +force -e "$work/plain.txt" alice -o "$work/message.vek" </dev/null >/dev/null 2>&1
export VEKPATH="$fs/keys"

fail() { echo "full_disk: $op with $pages pages free ($mode): $*" >&2; cat "$work/log" >&2; exit 1; }

# Runs operation `op`; its output name is in `out`.
run_op() {
    (
        cd "$fs"
        [ "$mode" = ulimit ] && ulimit -f "$(( pages * 4 + 1 ))"
        trap '' XFSZ
        case "$op" in
        conventional) exec "$vek" +batchmode +force -c -z "disk pass" text.txt -o out.vek ;;
        public-key) exec "$vek" +batchmode +force -e text.txt alice -o out.vek ;;
        armored) exec "$vek" +batchmode +force -ea text.txt alice -o out.asc ;;
        signed) VEKPASS="alice pass" exec "$vek" +batchmode +force -sa text.txt -u alice -o out.asc ;;
        decryption) VEKPASS="alice pass" exec "$vek" +batchmode +force message.vek -o out.txt ;;
        keygen) exec "$vek" -kg 384 -u "Full Disk <full@example.org>" ;;
        add) exec "$vek" +batchmode -ka bob.key ;;
        remove) exec "$vek" +batchmode +force -kr alice ;;
        veksort) exec "$veksort" +u "$fs/keys/pubring.vek" ;;
        seed) exec "$vek" +batchmode +force -c -z "disk pass" text.txt -o /dev/null ;;
        esac
    ) <"$work/answers" >"$work/log" 2>&1
}
printf '\n\n' >"$work/answers"

outputs=(out.vek out.asc out.txt)
failures=0 successes=0
for op in conventional public-key armored signed decryption keygen add remove veksort seed; do
    for pages in 0 1 2 4 8 16; do
        prepare
        fill "$pages"
        status=0
        run_op || status=$?
        rm -f "$fs/filler"
        # The inputs are as they were; the keyrings read whole and hold the
        # same keys (unless a key command that changes them finished).
        cmp -s "$fs/text.txt" "$work/ref/text.txt" || fail "the input changed"
        cmp -s "$fs/message.vek" "$work/ref/message.vek" || fail "the message changed"
        for ring in pubring.vek secring.vek; do
            "$ringcheck" "$fs/keys/$ring" >"$work/now" 2>/dev/null || fail "$ring is torn or missing"
            "$ringcheck" "$work/ref/keys/$ring" >"$work/was"
            changes_rings=no
            case "$op" in keygen|add|remove) changes_rings=yes ;; esac
            if [ "$status" -ne 0 ] || [ "$changes_rings" = no ]; then
                [ -z "$(comm -3 "$work/was" "$work/now")" ] || fail "$ring holds other keys"
            fi
        done
        size=$(stat -c %s "$fs/keys/randseed.bin" 2>/dev/null || echo missing)
        [ "$size" = 1560 ] || fail "randseed.bin: $size"
        leftovers=$(find "$fs" -name '*.$[0-9][0-9]' | wc -l)
        if [ "$status" -eq 0 ]; then
            successes=$((successes + 1))
            [ "$leftovers" -eq 0 ] || fail "temporary files left after a run that finished"
            continue
        fi
        failures=$((failures + 1))
        [ -s "$work/log" ] || fail "status $status without a message"
        grep -qiE 'disk full|write error|can.t create|could not|unable|error|no space' "$work/log" || fail "no message about the failure"
        for o in "${outputs[@]}"; do
            [ ! -e "$fs/$o" ] || fail "partial output $o left (status $status)"
        done
        [ "$leftovers" -eq 0 ] || fail "$leftovers temporary files left"
    done
done
echo "full_disk ($mode): $((failures + successes)) runs, $failures stopped by the full file system with a message," \
     "a non-zero status, inputs and keyrings intact, no output and no temporary file left; $successes had room"

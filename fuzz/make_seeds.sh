#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets with vek itself:
#   fuzz/make_seeds.sh BUILD_DIR
# writes corpus/<target>/seed-* from messages, keys, armor and settings that
# the built vek and veksort produce in a throw-away key directory (the
# fixture key of tests/fixtures/foreign/alice signs and receives). A seed
# that exists already is kept (remove it to make it again), and so are the
# saved faults (regress-*).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$here/.."
build="$(cd "${1:-$top/build}" && pwd)"
vek="$build/vek"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
keys="$work/keys"
mkdir -p "$keys"
cp "$top/tests/fixtures/foreign/alice/"*.vek "$keys/"
head -c 1560 /dev/urandom >"$keys/randseed.bin"
export VEKPATH="$keys" HOME="$work" TZ=UTC
run() { VEKPASS="alice pass" "$vek" +batchmode +force "$@" </dev/null >/dev/null 2>&1 || echo "make_seeds: vek $* failed" >&2; }

cd "$work"
printf 'A short text\nwith two lines  \n' >text.txt
head -c 3000 /dev/urandom >data.bin
seq 1 400 >long.txt

run -s text.txt -u alice -o signed.vek
run -sb text.txt -u alice -o detached.sig
run -sta +clearsig=on text.txt -u alice -o clear.asc
run -sa text.txt -u alice -o signed.asc
run -c -z "seed pass" data.bin -o conv.vek
run -ca -z "seed pass" long.txt -o conv.asc
run -ea +armorlines=12 long.txt alice -o parts
run -e +compress=off text.txt alice -o pk.vek
run -s +compress=off text.txt -u alice -o plainsig.vek
run -a "$keys/pubring.vek" -o keyfile.asc
run -es text.txt alice -u alice -o signed-encrypted.vek
# A new key in a keyring of its own, protected by a pass phrase.
mkdir -p "$work/new"
cp "$keys/randseed.bin" "$work/new/"
printf 'new pass\nnew pass\n' | VEKPATH="$work/new" "$vek" -kg 384 -u "Seed <seed@example.org>" >/dev/null 2>&1 || true

seed() {  # seed TARGET NAME FILE
    [ -s "$3" ] || { echo "make_seeds: $3 was not made" >&2; return 0; }
    mkdir -p "$here/corpus/$1"
    [ -e "$here/corpus/$1/seed-$2" ] || cp "$3" "$here/corpus/$1/seed-$2"
}
python3 - "$work" <<'PY'
# Takes the packets apart: the deflate streams and literal packets inside
# the compressed packets vek wrote, and the signature packets before them.
import sys, zlib, os
w = sys.argv[1]
def packets(b):
    i, out = 0, []
    while i < len(b):
        ctb = b[i]; code = ctb & 3
        if code == 3:
            out.append(b[i:]); break
        width = (1, 2, 4)[code]
        n = int.from_bytes(b[i+1:i+1+width], 'big')
        out.append(b[i:i+1+width+n]); i += 1 + width + n
    return out
for name in ('signed.vek',):
    b = open(os.path.join(w, name), 'rb').read()
    stream = b[2:]
    open(os.path.join(w, 'stream.deflate'), 'wb').write(stream)
    inner = zlib.decompressobj(-13).decompress(stream)
    ps = packets(inner)
    open(os.path.join(w, 'sig.packet'), 'wb').write(ps[0])
    open(os.path.join(w, 'literal.packet'), 'wb').write(ps[1])
# The RSA block inside the detached signature, opened with the key's
# public exponent: with the exponent 1 (first byte 0) the rsa_block target
# reads it as it stands; with the key's own (first byte 2) the signature.
def wire_int(b, at):
    bits = int.from_bytes(b[at:at+2], 'big'); n = (bits + 7) // 8
    return int.from_bytes(b[at+2:at+2+n], 'big'), at + 2 + n
ring = open(os.path.join(w, 'keys', 'pubring.vek'), 'rb').read()
n, at = wire_int(ring, 3 + 8)
e, _ = wire_int(ring, at)
k = (n.bit_length() + 7) // 8
sig = packets(open(os.path.join(w, 'detached.sig'), 'rb').read())[0]
s, _ = wire_int(sig, 3 + 19)
block = pow(s, e, n).to_bytes(k - 1, 'big')
open(os.path.join(w, 'block-e1'), 'wb').write(b'\x00' + block)
open(os.path.join(w, 'block-e'), 'wb').write(b'\x02' + s.to_bytes(k, 'big'))
b = open(os.path.join(w, 'plainsig.vek'), 'rb').read()
open(os.path.join(w, 'literal-bin.packet'), 'wb').write(packets(b)[-1])
PY

seed message signed "$work/signed.vek"
seed message plain-signed "$work/plainsig.vek"
seed message conventional "$work/conv.vek"
seed message public-key "$work/pk.vek"
seed message signed-encrypted "$work/signed-encrypted.vek"
seed inflate text "$work/stream.deflate"
printf '\x03\x00' >"$work/empty.deflate"; seed inflate empty "$work/empty.deflate"
seed compressed signed "$work/signed.vek"
seed literal text "$work/literal.packet"
seed literal binary "$work/literal-bin.packet"
seed signature message "$work/sig.packet"
seed signature detached "$work/detached.sig"
seed signature keyring "$keys/pubring.vek"
seed rsa_block message "$work/block-e1"
seed rsa_block signature "$work/block-e"
seed keyring public "$keys/pubring.vek"
seed keyring secret "$keys/secring.vek"
seed keyring new-public "$work/new/pubring.vek"
seed keyring new-secret "$work/new/secring.vek"
seed armor signed "$work/signed.asc"
seed armor clear "$work/clear.asc"
seed armor conv "$work/conv.asc"
seed armor key "$work/keyfile.asc"
# The parts of a split armor, joined as the armor target splits them again.
if [ -s "$work/parts.as1" ]; then
    out="$work/parts.joined"; : >"$out"
    first=1
    for p in "$work"/parts.as[0-9]*; do
        [ $first -eq 1 ] || printf '%%%%PART%%%%\n' >>"$out"
        cat "$p" >>"$out"; first=0
    done
    seed armor parts "$out"
fi
{ printf '\x01'; cat "$keys/pubring.vek" "$work/new/pubring.vek"; } >"$work/sort-public"
{ printf '\x13'; cat "$keys/secring.vek"; } >"$work/sort-secret"
seed veksort public "$work/sort-public"
seed veksort secret "$work/sort-secret"
# The first blocks of the shipped catalogue, alone and with the index vek
# builds for them (joined as the language target splits them again).
mkdir -p "$work/lang"
awk 'BEGIN { blank = 0 } /^$/ { blank++ } blank <= 12 { print }' "$top/docs/language.txt" >"$work/lang/language.txt"
VEKPATH="$work/lang" "$vek" +language=de -h >/dev/null 2>&1 || true
seed language text "$work/lang/language.txt"
if [ -s "$work/lang/language.idx" ]; then
    { cat "$work/lang/language.txt"; printf '%%%%INDEX%%%%\n'; cat "$work/lang/language.idx"; } >"$work/lang/joined"
    seed language indexed "$work/lang/joined"
fi
cat >"$work/vek.ini" <<'INI'
# A configuration file as users write them
Armor = on
armorlines=720
MyName = "Alice Fixture"
COMPLETES_NEEDED = 1
MARGINALS_NEEDED=2
CERT_DEPTH = 4
Verbose=2
Charset = latin1
TMP = "/tmp/"
Comment = "a comment, with = in it"  # and a remark
TEXTMODE = off
clearsig=on
INI
seed config ini "$work/vek.ini"
echo "seeds written to $here/corpus"

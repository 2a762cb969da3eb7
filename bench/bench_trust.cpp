// The trust commands on a synthetic public keyring of 10 000 and 100 000
// keys with three real certifications each: the maintenance pass (-km) and
// the keyring check (-kc, which checks every certification and then runs
// the trust check), each against reading the keyring file once (cat to
// /dev/null) in the same run. -kc is also set against the cost of one RSA
// public operation per certification, measured here with vek's own
// arithmetic on the signers' keys. -km changes trust bytes here, so it
// rewrites the keyring: a durable copy of it shows what that costs at the
// least.
//
// The keyring is made reproducibly: 200 signers with real 512-bit RSA keys
// made by OpenSSL (the first is the user's own key, in the secret keyring;
// the others are trusted completely), and keys with made-up 320-bit moduli
// that never sign. Every key carries three certifications by signers, made
// with OpenSSL over the bytes a certification covers.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "packet/framing.h"
#include "packet/signature.h"

namespace {

using bytes = std::string;

void put16(bytes& b, unsigned v) {
    b += static_cast<char>(v >> 8);
    b += static_cast<char>(v);
}
void put32(bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
bytes magnitude(const BIGNUM* x) {
    bytes out(static_cast<std::size_t>(BN_num_bytes(x)), '\0');
    BN_bn2bin(x, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}
bytes wire_of(const bytes& m) {
    int bits = static_cast<int>(m.size()) * 8;
    for (unsigned char top = static_cast<unsigned char>(m[0]); (top & 0x80) == 0;
         top = static_cast<unsigned char>(top << 1))
        --bits;
    bytes b;
    put16(b, static_cast<unsigned>(bits));
    return b + m;
}

struct ring_key {
    bytes n, e;        // magnitudes
    bytes d, p, q, u;  // signers only
    bytes id;
    bytes cert;
    std::string user_id;
    EVP_PKEY* k = nullptr;  // signers only
};

void make_signer(ring_key& key) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512);
    EVP_PKEY_keygen(ctx, &key.k);
    EVP_PKEY_CTX_free(ctx);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    EVP_PKEY_get_bn_param(key.k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.k, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key.k, OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_get_bn_param(key.k, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(key.k, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    if (BN_cmp(p, q) > 0) std::swap(p, q);
    BIGNUM* u = BN_new();
    BN_CTX* bctx = BN_CTX_new();
    BN_mod_inverse(u, p, q, bctx);
    BN_CTX_free(bctx);
    key.n = magnitude(n);
    key.e = magnitude(e);
    key.d = magnitude(d);
    key.p = magnitude(p);
    key.q = magnitude(q);
    key.u = magnitude(u);
    for (BIGNUM* x : {n, e, d, p, q, u}) BN_free(x);
}

bytes certificate(const ring_key& k) {
    bytes body = "\x03";
    put32(body, 1700000000);
    put16(body, 0);
    body += '\x01';
    body += wire_of(k.n) + wire_of(k.e);
    bytes b = "\x99";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

bytes secret_certificate(const ring_key& k) {
    bytes body = certificate(k).substr(3);
    body += '\x00';
    const bytes priv = wire_of(k.d) + wire_of(k.p) + wire_of(k.q) + wire_of(k.u);
    unsigned sum = 0;
    for (char c : priv) sum += static_cast<unsigned char>(c);
    body += priv;
    put16(body, sum & 0xFFFF);
    bytes b = "\x95";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

bytes certification(const ring_key& signer, const ring_key& target) {
    bytes hashed = "\x10";
    put32(hashed, 1700000100);
    const bytes data = target.cert + target.user_id + hashed;
    unsigned char digest[16];
    unsigned int dl = 0;
    EVP_Digest(data.data(), data.size(), digest, &dl, EVP_md5(), nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_md5(), nullptr, signer.k);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_DigestSignUpdate(ctx, data.data(), data.size());
    std::size_t len = 0;
    EVP_DigestSignFinal(ctx, nullptr, &len);
    bytes sig(len, '\0');
    EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len);
    EVP_MD_CTX_free(ctx);
    std::size_t lead = 0;
    while (lead + 1 < len && sig[lead] == '\0') ++lead;
    bytes body = "\x03\x05" + hashed + signer.id + "\x01\x01" + bytes(reinterpret_cast<char*>(digest), 2) +
                 wire_of(sig.substr(lead, len - lead));
    bytes b = "\x89";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

bytes trust(unsigned char v) { return bytes("\xB0\x01", 2) + static_cast<char>(v); }

constexpr int SIGNERS = 200;

// The keys of a ring of `count` keys: signers first in the list.
std::vector<ring_key> make_keys(int count) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(count) * 7 + 1);
    std::vector<ring_key> keys(static_cast<std::size_t>(count - SIGNERS));
    int i = 0;
    for (ring_key& k : keys) {
        for (int b = 0; b < 40; ++b) k.n += static_cast<char>(rng());
        k.n[0] = static_cast<char>(k.n[0] | 0x80);
        k.n[39] = static_cast<char>(k.n[39] | 1);
        k.e.assign(1, '\x11');
        k.id = k.n.substr(k.n.size() - 8);
        char uid[64];
        std::snprintf(uid, sizeof uid, "User %d <user%d@example.org>", i, i);
        k.user_id = uid;
        k.cert = certificate(k);
        ++i;
    }
    return keys;
}

// Writes the public keyring (signers first, then the other keys, each with
// three certifications whose trust bytes are `sig_trust`) and the secret
// keyring holding the first signer.
void write_rings(const std::vector<ring_key>& signers, const std::vector<ring_key>& keys,
                 const std::vector<bytes>& certs, const std::string& pub, const std::string& sec,
                 unsigned char sig_trust) {
    std::FILE* f = std::fopen(pub.c_str(), "wb");
    std::size_t c = 0;
    auto put = [&](const ring_key& k, unsigned char key_trust) {
        bytes block = k.cert + trust(key_trust) + "\xB4" + static_cast<char>(k.user_id.size()) + k.user_id + trust(0);
        for (int s = 0; s < 3; ++s) block += certs[c++] + trust(sig_trust);
        std::fwrite(block.data(), 1, block.size(), f);
    };
    for (std::size_t i = 0; i < signers.size(); ++i) put(signers[i], i == 0 ? 0x87 : 0x06);
    for (const ring_key& k : keys) put(k, 0);
    std::fclose(f);
    f = std::fopen(sec.c_str(), "wb");
    const bytes s =
        secret_certificate(signers[0]) + "\xB4" + static_cast<char>(signers[0].user_id.size()) + signers[0].user_id;
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// Seconds of one RSA public operation with vek's arithmetic on a signer's
// key, as the check does it.
double rsa_public_seconds(const std::vector<ring_key>& signers, const bytes& one_cert) {
    const bytes sig = one_cert;
    vek::mpi n, e, value;
    vek::select_precision(vek::MPI_MAX_UNITS);
    const bytes wn = wire_of(signers[0].n), we = wire_of(signers[0].e);
    (void)vek::mpi_from_wire(n, reinterpret_cast<const std::uint8_t*>(wn.data()), wn.size());
    vek::select_precision((static_cast<int>(signers[0].n.size()) * 8 + 31) / 32);
    (void)vek::mpi_from_wire(e, reinterpret_cast<const std::uint8_t*>(we.data()), we.size());
    (void)vek::mpi_from_wire(value, reinterpret_cast<const std::uint8_t*>(sig.data()) + 22, sig.size() - 22);
    std::uint8_t block[vek::RSA_MAX_BLOCK_BYTES];
    // A signature that does not open under the key is refused before the
    // arithmetic: the figure would be no RSA operation at all.
    if (vek::recover_signed_block(value, e, n, block) != 16) {
        std::fprintf(stderr, "bench_trust: the timed signature does not verify under its signer's key\n");
        std::exit(1);
    }
    // The median of several batches: a busy moment of the machine moves one
    // batch, not the figure.
    const int batches = 9, rounds = 4000;
    std::vector<double> per_op;
    for (int b = 0; b < batches; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(vek::recover_signed_block(value, e, n, block));
        per_op.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds);
    }
    std::sort(per_op.begin(), per_op.end());
    return per_op[per_op.size() / 2];
}

using result = benchkit::command_figures;
using benchkit::copy_file;
using benchkit::median_against;
using benchkit::median_of_runs;
using benchkit::paired_figures;

}  // namespace

int main(int argc, char** argv) {
    // bench_trust --make DIR COUNT: only writes DIR/checked.vek,
    // DIR/unchecked.vek and DIR/secring.vek, for looking at a command by hand.
    const bool make_only = argc == 4 && std::string(argv[1]) == "--make";
    char dir_template[] = "/tmp/vekbench.XXXXXX";
    const std::string dir = make_only ? std::string(argv[2]) : std::string(mkdtemp(dir_template));
    setenv("VEKPATH", dir.c_str(), 1);
    const std::string vek = VEK_BIN;
    const int rounds = 5;
    std::vector<ring_key> signers(SIGNERS);
    for (int i = 0; i < SIGNERS; ++i) {
        make_signer(signers[static_cast<std::size_t>(i)]);
        ring_key& s = signers[static_cast<std::size_t>(i)];
        s.id = s.n.substr(s.n.size() - 8);
        s.user_id = "Signer " + std::to_string(i) + " <signer" + std::to_string(i) + "@example.org>";
        s.cert = certificate(s);
    }
    std::printf("%-40s %8s %8s %8s %10s\n", "command", "keys", "seconds", "x read", "peak KiB");
    double per_key[2][2] = {};
    int row = 0;
    const std::vector<int> counts = make_only ? std::vector<int>{std::atoi(argv[3])} : std::vector<int>{10000, 100000};
    for (int count : counts) {
        std::vector<ring_key> keys = make_keys(count);
        std::mt19937_64 rng(static_cast<std::uint64_t>(count));
        std::vector<bytes> certs;
        certs.reserve(static_cast<std::size_t>(count) * 3);
        for (const ring_key& s : signers)
            for (int c = 0; c < 3; ++c) certs.push_back(certification(signers[rng() % SIGNERS], s));
        for (const ring_key& k : keys)
            for (int c = 0; c < 3; ++c) certs.push_back(certification(signers[rng() % SIGNERS], k));
        const std::string ring = dir + "/pubring.vek", sec = dir + "/secring.vek";
        const std::string checked = dir + "/checked.vek", unchecked = dir + "/unchecked.vek";
        write_rings(signers, keys, certs, checked, sec, 0x40);
        write_rings(signers, keys, certs, unchecked, sec, 0x00);
        if (make_only) return 0;
        const auto from_checked = [&] { copy_file(checked, ring); };
        const auto from_unchecked = [&] { copy_file(unchecked, ring); };
        from_checked();
        const std::vector<std::string> read_args = {"/bin/sh", "-c", "cat '" + ring + "' > /dev/null"};
        const result cat = median_of_runs(rounds, read_args, [] {});
        // A certification by the first signer, so that the key timed is its signer's.
        const double rsa = rsa_public_seconds(signers, certification(signers[0], keys[0]));
        const double signatures = 3.0 * count;
        // Each run right after a read run, the ratio the median of the pairs'.
        const paired_figures km = median_against(rounds, {vek, "-km", "+BATCHMODE=on"}, read_args, from_checked);
        const paired_figures kc = median_against(rounds, {vek, "-kc", "+BATCHMODE=on"}, read_args, from_unchecked);
        std::printf("%-40s %8d %8.4f %8s %10ld\n", "cat (the read)", count, cat.seconds, "1.00", cat.peak_kib);
        // -km here changes trust bytes, so it rewrites the keyring: what
        // any rewrite costs at the least, a durable copy.
        const paired_figures floor = median_against(
            rounds, {"/bin/sh", "-c", "cp '" + ring + "' '" + dir + "/copy.vek' && sync '" + dir + "/copy.vek'"},
            read_args, [] {});
        std::printf("%-40s %8d %8.4f %8.2f %10ld\n", "cp + fsync (a rewrite's floor)", count, floor.seconds,
                    floor.ratio, floor.peak_kib);
        std::printf("%-40s %8d %8.4f %8.2f %10ld   (goal: at most 5x)\n", "-km", count, km.seconds, km.ratio,
                    km.peak_kib);
        std::printf("%-40s %8d %8.4f %8.2f %10ld\n", "-kc", count, kc.seconds, kc.ratio, kc.peak_kib);
        const double budget = signatures * rsa + 2 * cat.seconds;
        std::printf("%-40s %8d %8.4f   -kc / budget: %.2f (goal: at most 1)\n",
                    "one RSA public op per signature + 2x read", count, budget, kc.seconds / budget);
        per_key[row][0] = km.seconds / count;
        per_key[row][1] = kc.seconds / count;
        ++row;
        std::fflush(stdout);
    }
    std::printf("time per key, 100 000 keys against 10 000: -km %.2f, -kc %.2f (1.00 is linear)\n",
                per_key[1][0] / per_key[0][0], per_key[1][1] / per_key[0][1]);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}

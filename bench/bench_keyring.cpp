// The key commands on a synthetic public keyring of 10 000 and 100 000 keys,
// each against reading the keyring file once (cat to /dev/null) in the same
// run: listing all keys (-kv), searching one user ID near the end, the
// fingerprint of one key (-kvc), extracting one key (-kx), adding 1 000 new
// keys (-ka), removing one key (-kr) and the maintenance pass (-km). Every
// command runs as the built program, as cat does, so both pay for a
// process; each time is the median of several runs, and each ratio the
// median of the command's time over that of a read run just before it, so
// that a drift of the machine's speed touches both sides alike. A copy of the keyring
// with and without fsync shows what any rewrite costs at the least. Peak
// memory is that of the child, read before it is reaped.
//
// The keyring is made reproducibly from a seed: small moduli (not real RSA
// keys: nothing here computes with them), one user ID per key, a trust
// packet after each packet, and two or three certifications per key by
// other keys of the ring, marked as checked.
#include <fcntl.h>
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

struct synthetic_key {
    bytes n;  // magnitude, 40 bytes (320 bits), odd
    bytes id;
    std::string user_id;
};

synthetic_key make_key(std::mt19937_64& rng, int i, const char* tag) {
    synthetic_key k;
    for (int b = 0; b < 40; ++b) k.n += static_cast<char>(rng());
    k.n[0] = static_cast<char>(k.n[0] | 0x80);
    k.n[39] = static_cast<char>(k.n[39] | 1);
    k.id = k.n.substr(32);
    k.user_id = "User " + std::to_string(i) + " " + tag + " <user" + std::to_string(i) + "@example.org>";
    return k;
}

bytes certificate(const synthetic_key& k) {
    bytes body = "\x03";
    put32(body, 1700000000);
    put16(body, 0);
    body += '\x01';
    put16(body, 320);
    body += k.n;
    put16(body, 17);
    body += bytes("\x01\x00\x01", 3);
    bytes b = "\x99";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

bytes signature(const synthetic_key& signer, std::mt19937_64& rng) {
    bytes body = "\x03\x05\x10";
    put32(body, 1700000100);
    body += signer.id;
    body += "\x01\x01";
    body += static_cast<char>(rng());
    body += static_cast<char>(rng());
    put16(body, 320);
    for (int b = 0; b < 40; ++b) body += static_cast<char>(rng() | (b == 0 ? 0x80 : 0));
    bytes s = "\x89";
    put16(s, static_cast<unsigned>(body.size()));
    return s + body;
}

bytes trust(unsigned char v) { return bytes("\xB0\x01", 2) + static_cast<char>(v); }

// A public keyring of `count` keys, and a key file of `extra` other keys.
void make_ring(int count, const std::string& ring, const std::string& extra_file, int extra) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(count));
    std::vector<synthetic_key> keys;
    keys.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) keys.push_back(make_key(rng, i, "ring"));
    std::FILE* f = std::fopen(ring.c_str(), "wb");
    for (int i = 0; i < count; ++i) {
        const synthetic_key& k = keys[static_cast<std::size_t>(i)];
        bytes block =
            certificate(k) + trust(0) + bytes("\xB4") + static_cast<char>(k.user_id.size()) + k.user_id + trust(0);
        const int sigs = 2 + static_cast<int>(rng() % 2);
        for (int s = 0; s < sigs; ++s) block += signature(keys[rng() % keys.size()], rng) + trust(0x40);
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
    f = std::fopen(extra_file.c_str(), "wb");
    for (int i = 0; i < extra; ++i) {
        const synthetic_key k = make_key(rng, count + i, "new");
        const bytes block = certificate(k) + bytes("\xB4") + static_cast<char>(k.user_id.size()) + k.user_id;
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
}

using result = benchkit::command_figures;
using benchkit::copy_file;
using benchkit::median_against;
using benchkit::median_of_runs;
using benchkit::paired_figures;

}  // namespace

int main(int argc, char** argv) {
    // bench_keyring --make DIR COUNT: only writes DIR/pubring.vek and
    // DIR/new.vek, for looking at one command by hand.
    if (argc == 4 && std::string(argv[1]) == "--make") {
        make_ring(std::atoi(argv[3]), std::string(argv[2]) + "/pubring.vek", std::string(argv[2]) + "/new.vek", 1000);
        return 0;
    }
    char dir_template[] = "/tmp/vekbench.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    setenv("VEKPATH", dir.c_str(), 1);
    const std::string vek = VEK_BIN;
    const int rounds = 11;
    std::printf("%-34s %8s %8s %8s %10s\n", "command", "keys", "seconds", "x read", "peak KiB");
    constexpr std::size_t COMMANDS = 7;
    double per_key[2][COMMANDS] = {};  // seconds per key at 10 000 and 100 000 keys
    const char* labels[COMMANDS] = {};
    for (int count : {10000, 100000}) {
        const std::string master = dir + "/master.vek", ring = dir + "/pubring.vek", extra = dir + "/new.vek";
        make_ring(count, master, extra, 1000);
        copy_file(master, ring);
        const auto nothing = [] {};
        const auto restore = [&] { copy_file(master, ring); };
        const std::vector<std::string> read_args = {"/bin/sh", "-c", "cat '" + ring + "' > /dev/null"};
        const result read = median_of_runs(rounds, read_args, nothing);
        const std::string last_user = "user" + std::to_string(count - 3) + "@";
        struct command {
            const char* label;
            std::vector<std::string> args;
            bool changes;
            double goal;
        } commands[COMMANDS] = {
            {"-kv (all keys)", {vek, "-kv"}, false, 3},
            {"-kv (one user ID near the end)", {vek, "-kv", last_user}, false, 3},
            {"-kvc (one key)", {vek, "-kvc", last_user}, false, 3},
            {"-kx (one key)", {vek, "-kx", last_user, dir + "/one.vek", "+FORCE=on"}, false, 3},
            {"-ka (1 000 new keys)", {vek, "-ka", extra, "+BATCHMODE=on"}, true, 5},
            {"-kr (one key)", {vek, "-kr", last_user, "+BATCHMODE=on", "+FORCE=on"}, true, 0},
            {"-km (maintenance pass)", {vek, "-km", "+BATCHMODE=on"}, true, 5},
        };
        const result cat = read;
        std::printf("%-34s %8d %8.4f %8s %10ld\n", "cat (the read)", count, cat.seconds, "1.00", cat.peak_kib);
        // What a rewrite cannot avoid: a copy of the keyring, and the same
        // copy made durable with fsync (sync FILE).
        const std::string copy_to = dir + "/copy.vek";
        for (const bool durable : {false, true}) {
            std::string script = "cp '" + ring + "' '" + copy_to + "'";
            if (durable) script += " && sync '" + copy_to + "'";
            const paired_figures r = median_against(rounds, {"/bin/sh", "-c", script}, read_args, nothing);
            std::printf("%-34s %8d %8.4f %8.2f %10ld\n", durable ? "cp + fsync (a rewrite's floor)" : "cp", count,
                        r.seconds, r.ratio, r.peak_kib);
        }
        for (std::size_t i = 0; i < std::size(commands); ++i) {
            const command& c = commands[i];
            const paired_figures r = c.changes ? median_against(rounds, c.args, read_args, restore)
                                               : median_against(rounds, c.args, read_args, nothing);
            std::printf("%-34s %8d %8.4f %8.2f %10ld", c.label, count, r.seconds, r.ratio, r.peak_kib);
            if (c.goal > 0)
                std::printf("   (goal: at most %.0fx)\n", c.goal);
            else
                std::printf("   (a rewrite: no goal of its own, see the floor)\n");
            per_key[count == 10000 ? 0 : 1][i] = r.seconds / count;
            labels[i] = c.label;
            std::fflush(stdout);
        }
    }
    std::printf("time per key, 100 000 keys against 10 000 (1.00 is linear):");
    for (std::size_t i = 0; i < COMMANDS; ++i)
        std::printf("%s %s %.2f", i == 0 ? "" : ",", labels[i], per_key[1][i] / per_key[0][i]);
    std::printf("\n");
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}

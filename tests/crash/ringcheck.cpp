// ringcheck KEYRING: reads the keyring whole with vek's keyring reader and
// prints one line per key, its certificate kind and key ID, sorted, so
// that two keyrings can be compared as sets of keys. Exit status 0 when
// every packet was read to the end of the file, 1 when the keyring is torn
// (a packet cut short or damaged), 2 when it cannot be opened.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <algorithm>

#include "packet/keys.h"
#include "support/globals.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ringcheck KEYRING\n");
        return 2;
    }
    vek::message_stream = stderr;
    vek::keyring_reader f;
    if (!f.open(argv[1])) return 2;
    std::vector<std::string> keys;
    static vek::mp_unit n[vek::MPI_MAX_UNITS];
    int rc = 0;
    for (;;) {
        int ctb = 0;
        const vek::keyring_fields out{.ctb = &ctb, .n = n};
        rc = vek::parse_keyring_packet(f, nullptr, out);
        if (rc != 0) break;
        if (!vek::is_key_certificate(ctb)) continue;
        std::uint8_t id[vek::KEYFRAGSIZE];
        vek::key_id_of_modulus(n, id);
        char line[64];
        std::snprintf(line, sizeof line, "%s %02X%02X%02X%02X%02X%02X%02X%02X",
                      ctb == vek::CTB_SECRET_KEY_BYTE ? "sec" : "pub", id[0], id[1], id[2], id[3], id[4], id[5], id[6],
                      id[7]);
        keys.emplace_back(line);
    }
    f.close();
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) std::printf("%s\n", k.c_str());
    return rc == vek::KEYRING_EOF ? 0 : 1;
}

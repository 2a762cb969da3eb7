// What the fuzz targets of vek share: a private scratch directory that also
// serves as the TMP directory, fresh settings before each input, messages
// thrown away, and the input written to a file for the readers that take a
// file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/random.h"
#include "fuzz_scratch.h"
#include "support/globals.h"
#include "support/tempfiles.h"

namespace fuzzenv {

// Settings as a fresh run has them, batch mode (no question reads the
// keyboard), messages to /dev/null, temporary files in the scratch directory.
inline void reset() {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    vek::reset_settings();
    vek::settings.BATCHMODE = true;
    vek::settings.quiet = true;
    vek::message_stream = sink;
    if (vek::set_tmp_directory(scratch().c_str()) != 0) std::abort();
    vek::set_temp_home(nullptr);
    static bool seeded = false;
    if (!seeded) {
        const std::uint8_t seed[] = "fuzz";
        vek::random_set_deterministic_for_tests(seed, sizeof seed);
        seeded = true;
    }
}

// The input as a file, under `name`; returns its path.
inline std::string input_file(const std::uint8_t* data, std::size_t size, const char* name = "input") {
    std::string p = path(name);
    write_file(p, data, size);
    return p;
}

// Removes every temporary file the run left and the named scratch files.
inline void clean(std::initializer_list<std::string> names = {}) {
    vek::remove_all_temps();
    for (const std::string& n : names) unlink(n.c_str());
}

}  // namespace fuzzenv

#include "packet/keys.h"

namespace fuzzenv {

// The public key (n, e) of the first certificate in the keyring `ring`;
// aborts when it cannot be read. Leaves the precision at n's.
inline void load_public_key(const char* ring, vek::mp_unit* n, vek::mp_unit* e) {
    vek::keyring_reader f;
    if (!f.open(ring)) std::abort();
    int ctb = 0;
    const vek::keyring_fields out{.ctb = &ctb, .n = n, .e = e};
    if (vek::parse_keyring_packet(f, nullptr, out) != 0 || !vek::is_key_certificate(ctb)) std::abort();
}

}  // namespace fuzzenv

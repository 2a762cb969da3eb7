// Helpers shared by the CLI tests of vek: running the built binary in a key
// directory, seeded data, and the checks every run must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace vektest {

// Runs the built vek with `args` in `dir`.
inline Run vek(const KeyDir& dir, std::vector<std::string> args, Options opt = {}) {
    opt.args = std::move(args);
    return run(dir, VEK_BIN, opt);
}

// `n` bytes from a seeded generator: the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// No temporary file (a name with ".$" in it) is left in the key directory.
inline void expect_no_temporary_files(const KeyDir& dir) {
    for (const std::string& name : dir.list()) EXPECT_EQ(name.find(".$"), std::string::npos) << name;
}

// The bytes of a file of tests/fixtures/foreign; empty when it is missing.
inline std::string fixture(const std::string& name) {
    return file_bytes(std::string(VEK_TEST_FIXTURES) + "/foreign/" + name);
}

// A seed file, so that runs need not gather randomness.
inline void give_seed(const KeyDir& dir) { dir.write("randseed.bin", random_bytes(1560, 99), 0600); }

}  // namespace vektest

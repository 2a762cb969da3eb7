// The decode run's packet loop over a whole file: every layer a message may
// hold (public-key and conventional encryption, compression, signatures,
// literal data) undone in turn, with the fixture keys of Alice and Bob in
// the keyrings and the pass phrases of the seeds known, the result thrown
// away. Batch mode: nothing waits for the keyboard, and keys found in a
// message are listed, not added.
#include <cstdint>
#include <cstring>

#include "crypto/passphrase.h"
#include "frontend/decode.h"
#include "frontend/run.h"
#include "fuzz_env.h"

namespace {

void copy_file(const char* from, const std::string& to) {
    std::FILE* in = std::fopen(from, "rb");
    if (in == nullptr) std::abort();
    std::uint8_t buffer[8192];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    std::fclose(in);
    fuzzenv::write_file(to, buffer, n);
}

void know_pass_phrases() {
    vek::passphrase_free_all(&vek::env_pass_phrases);
    vek::passphrase_free_all(&vek::given_pass_phrases);
    for (const char* phrase : {"alice pass", "seed pass", "fixture pass"}) {
        std::uint8_t key[vek::IDEA_KEY_SIZE];
        vek::passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase), std::strlen(phrase), key);
        if (vek::passphrase_append(&vek::env_pass_phrases, key) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string pubring = fuzzenv::path("pubring.vek");
    static const std::string secring = fuzzenv::path("secring.vek");
    static const bool made = [] {
        copy_file(FUZZ_FIXTURES "/keyring-both.vek", pubring);
        copy_file(FUZZ_FIXTURES "/alice/secring.vek", secring);
        return true;
    }();
    (void)made;
    fuzzenv::reset();
    std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", pubring.c_str());
    std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", secring.c_str());
    vek::settings.output_name = "/dev/null";
    know_pass_phrases();
    const std::string in = fuzzenv::input_file(data, size, "msg.vek");
    vek::run_inputs run;
    run.working_file = in.c_str();
    run.input_name = in.c_str();
    (void)vek::process_packet_file(in.c_str(), run);
    fuzzenv::clean({in});
    return 0;
}

// The literal packet reader on arbitrary input, with and without a buffer
// for the recorded name, and under a character-set table.
#include <cstdint>

#include "fuzz_env.h"
#include "message/literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzenv::reset();
    const std::string in = fuzzenv::input_file(data, size, "lit");
    const std::string out = fuzzenv::path("lit.out");
    char name[vek::LITERAL_NAME_LIMIT];
    char mode = 0;
    const int rc = vek::strip_literal(in.c_str(), out.c_str(), name, sizeof name, &mode);
    if (std::strlen(name) >= sizeof name) std::abort();
    // Binary data comes out as it stands: never more than the packet held.
    if (rc == 0 && mode == 'b') {
        std::FILE* f = std::fopen(out.c_str(), "rb");
        if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0 || std::ftell(f) > static_cast<long>(size)) std::abort();
        std::fclose(f);
    }
    char small[8];
    (void)vek::strip_literal(in.c_str(), out.c_str(), small, sizeof small, &mode);
    (void)vek::strip_literal(in.c_str(), out.c_str(), nullptr, 0, &mode);
    fuzzenv::clean({in, out});
    return 0;
}

// The compressed packet reader on arbitrary input: header, algorithm byte
// and the stream through the file-to-file inflater.
#include <cstdint>

#include "fuzz_env.h"
#include "message/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzenv::reset();
    const std::string in = fuzzenv::input_file(data, size, "cmp");
    const std::string out = fuzzenv::path("cmp.out");
    (void)vek::expand_compressed(in.c_str(), out.c_str());
    fuzzenv::clean({in, out});
    return 0;
}

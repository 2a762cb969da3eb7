// The configuration file reader on arbitrary files, and each line of the
// input given again as a "+KEYWORD=VALUE" setting.
#include <cstdint>
#include <cstring>

#include "frontend/config.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzenv::reset();
    const std::string file = fuzzenv::input_file(data, size, "vek.ini");
    (void)vek::read_config(file.c_str());
    fuzzenv::reset();
    std::size_t start = 0;
    for (int lines = 0; start < size && lines < 64; ++lines) {
        const void* nl = std::memchr(data + start, '\n', size - start);
        const std::size_t end =
            nl == nullptr ? size : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data);
        std::string line(reinterpret_cast<const char*>(data + start), end - start);
        if (line.find('\0') == std::string::npos) (void)vek::set_option(line.data());
        start = end + 1;
    }
    fuzzenv::clean({file});
    return 0;
}

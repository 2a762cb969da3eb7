// The armor reader on arbitrary text: the input split at lines "%%PART%%"
// into msg.asc, msg.as1, msg.as2, ... (so that blocks split over part files
// are reached), then every block of msg.asc decoded in turn, as the decode
// run does, with find_armor asked before each.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "armor/reader.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzenv::reset();
    vek::armor_take_charset = (size & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view mark = "%%PART%%\n";
    std::vector<std::string> files;
    std::size_t start = 0;
    for (int part = 0; part < 12; ++part) {
        std::size_t end = text.find(mark, start);
        const bool last = end == std::string_view::npos || part == 11;
        if (last) end = text.size();
        std::string name = part == 0 ? "msg.asc" : "msg.as" + std::to_string(part);
        if (part >= 10) name = "msg.a" + std::to_string(part);
        files.push_back(fuzzenv::path(name.c_str()));
        fuzzenv::write_file(files.back(), data + start, end - start);
        if (last) break;
        start = end + mark.size();
    }
    const std::string out = fuzzenv::path("msg.out");
    long line = 0;
    for (int block = 0; block < 16; ++block) {
        if (!vek::find_armor(files[0].c_str(), line)) break;
        const long before = line;
        if (vek::de_armor_file(files[0].c_str(), out.c_str(), &line) != vek::DEARMOR_OK) break;
        if (line <= before) break;
    }
    files.push_back(out);
    vek::remove_all_temps();
    for (const std::string& f : files) unlink(f.c_str());
    return 0;
}

// Reads the line-oriented vector files of tests/vectors: blank lines and
// lines starting with '#' are skipped; every other line is kept with its
// line number so that a failing case names its source.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vektest {

struct vector_line {
    std::string source;               // "file:line"
    std::vector<std::string> fields;  // whitespace-separated; a "..." field keeps its spaces
};

inline std::vector<vector_line> read_vector_file(const std::string& name) {
    std::vector<vector_line> out;
    std::ifstream in(std::string(VEK_TEST_VECTORS) + "/" + name);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        vector_line v;
        v.source = name + ":" + std::to_string(number);
        std::size_t i = 0;
        while (i < line.size()) {
            if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
                ++i;
            } else if (line[i] == '"') {
                std::size_t end = line.find('"', i + 1);
                v.fields.push_back(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else {
                std::size_t end = line.find_first_of(" \t\r", i);
                if (end == std::string::npos) end = line.size();
                v.fields.push_back(line.substr(i, end - i));
                i = end;
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace vektest

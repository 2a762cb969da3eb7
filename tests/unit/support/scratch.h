// A fresh directory per test, removed with everything in it afterwards, and
// small helpers to put files there and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vektest {

// Copying is disabled because the destructor deletes the tree: a second owner would delete it
// while the first still uses it.
struct scratch_dir {
    std::string path;

    explicit scratch_dir(const char* base = "/tmp") {
        std::string templ = std::string(base) + "/vekunit.XXXXXX";
        // mkdtemp replaces the X's in the buffer it is given, so afterwards templ holds the real
        // name.
        char* made = mkdtemp(templ.data());
        if (made == nullptr) ADD_FAILURE() << "mkdtemp failed under " << base;
        path = templ;
    }
    ~scratch_dir() {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(f.good()) << path;
}

inline std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so an empty result does not prove
    // that the file exists.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    std::error_code ec;
    // The link itself is examined, so a dangling symbolic link counts as existing.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

inline unsigned mode_of(const std::string& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

}  // namespace vektest

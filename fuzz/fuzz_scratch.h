// The scratch directory every fuzz target writes its files in: private to
// the process, on /dev/shm when it can be written (FUZZ_SCRATCH names
// another base), and removed with what it holds at exit.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzenv {

// Removes a directory tree (the scratch directory at exit).
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The scratch directory of this process, made once, ending in '/', and
// removed with what it holds when the process exits.
inline const std::string& scratch() {
    static const std::string dir = [] {
        const char* base = std::getenv("FUZZ_SCRATCH");
        if (base == nullptr || *base == '\0') base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/vekfuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern + "/";
    }();
    static const bool cleaned =
        std::atexit([] { (void)nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }) == 0;
    (void)cleaned;
    return dir;
}

// A file name inside the scratch directory.
inline std::string path(const char* name) { return scratch() + name; }

// Writes `size` bytes of `data` to the file `name`; aborts when it cannot.
inline void write_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

}  // namespace fuzzenv

// What happened to the names of one directory while a test ran (inotify):
// enough to tell a file put in place by a rename from one written in place.
//
//   vektest::DirWatch watch(dir.dir);
//   ... run the program ...
//   auto seen = watch.events();
//   EXPECT_TRUE(vektest::DirWatch::renamed_into_place(seen, "pubring.vek"));
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vektest {

struct DirWatch {
    using event_list = std::vector<std::pair<std::string, std::uint32_t>>;

    explicit DirWatch(const std::string& dir,
                      std::uint32_t mask = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM) {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~DirWatch() {
        if (fd >= 0) ::close(fd);
    }
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    bool ok() const { return fd >= 0; }

    // The events queued since the last call, in order: (name, mask).
    event_list events() {
        event_list out;
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                struct inotify_event e;
                std::memcpy(&e, buffer + at, sizeof e);
                std::string name = e.len > 0 ? std::string(buffer + at + sizeof e) : std::string();
                out.emplace_back(name, e.mask);
                at += static_cast<ssize_t>(sizeof e + e.len);
            }
        }
        return out;
    }

    // True when `name` was created or written under its own name.
    static bool written_in_place(const event_list& seen, const std::string& name) {
        for (const auto& [n, mask] : seen)
            if (n == name && (mask & (IN_CREATE | IN_MODIFY)) != 0) return true;
        return false;
    }
    // True when a file was renamed to `name`.
    static bool renamed_into_place(const event_list& seen, const std::string& name) {
        for (const auto& [n, mask] : seen)
            if (n == name && (mask & IN_MOVED_TO) != 0) return true;
        return false;
    }

    int fd = -1;
};

}  // namespace vektest

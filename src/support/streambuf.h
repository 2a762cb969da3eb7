// Large stdio buffers for the streams of the data paths, so that the system
// sees few large reads and writes. Each module keeps its own buffers (the
// copies of the support room may run while a caller's streams are open) and
// wipes them once the streams that used them are closed: they held data.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/wipe.h"

namespace vek {

inline constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;

struct stream_buffer {
    unsigned char bytes[STREAM_BUFFER_SIZE];
};

// Gives the freshly opened `stream` the buffer `buffer`; when that fails the
// stream keeps its default buffer.
inline void use_stream_buffer(std::FILE* stream, stream_buffer& buffer) {
    (void)std::setvbuf(stream, reinterpret_cast<char*>(buffer.bytes), _IOFBF, sizeof buffer.bytes);
}

// Zeroes a buffer whose stream has been closed.
inline void wipe_stream_buffer(stream_buffer& buffer) { wipe(buffer.bytes, sizeof buffer.bytes); }

// Wipes an input and an output buffer on leaving the routine that opened
// their streams; the routine closes those streams before it returns.
struct stream_buffers_guard {
    stream_buffer& in;
    stream_buffer& out;
    stream_buffers_guard(stream_buffer& i, stream_buffer& o) : in(i), out(o) {}
    stream_buffers_guard(const stream_buffers_guard&) = delete;
    stream_buffers_guard& operator=(const stream_buffers_guard&) = delete;
    ~stream_buffers_guard() {
        wipe_stream_buffer(in);
        wipe_stream_buffer(out);
    }
};

}  // namespace vek

// Collects what the code under test writes to message_stream while it lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/globals.h"

namespace vektest {

struct message_capture {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* saved = vek::message_stream;
    message_capture() { vek::message_stream = open_memstream(&text, &size); }
    message_capture(const message_capture&) = delete;
    message_capture& operator=(const message_capture&) = delete;
    // Everything written so far.
    std::string take() {
        std::fflush(vek::message_stream);
        return std::string(text, size);
    }
    ~message_capture() {
        std::fclose(vek::message_stream);
        vek::message_stream = saved;
        std::free(text);
    }
};

}  // namespace vektest

// Process-wide records that every room reads. The front end fills them.
#pragma once

#include <cstdio>

namespace vek {

// Where progress messages, prompts and most errors go: standard error while
// the options are read, then standard output unless the data goes there.
extern std::FILE* message_stream;

}  // namespace vek

#include "support/globals.h"

namespace vek {

std::FILE* message_stream = stderr;

}  // namespace vek

#include "support/translate.h"

#include <climits>
#include <cstring>

namespace vek {

// No catalogue is loaded yet: every message is shown in English.
const char* translate(const char* english) { return english; }

void print_with_reason(std::FILE* stream, const char* format, const char* name, int error) {
  char text[PATH_MAX + 256];
  // The format comes from the program's own messages, through translate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(text, sizeof text, format, name);
#pragma GCC diagnostic pop
  if (n < 0) return;
  std::size_t length = std::strlen(text);
  const bool line_end = length > 0 && text[length - 1] == '\n';
  if (line_end) text[--length] = '\0';
  std::fputs(text, stream);
  if (error != 0) std::fprintf(stream, ": %s", std::strerror(error));
  if (line_end) std::fputs("\n", stream);
}

}  // namespace vek

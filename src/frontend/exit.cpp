#include "support/exit.h"

#include <cstdio>
#include <cstdlib>

#include "support/globals.h"

namespace vek {

void exitVEK(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

void fail_with_usage_hint() {
  std::fprintf(message_stream, "\nFor a usage summary, type:  vek -h\n");
  std::fprintf(message_stream, "For more detailed help, consult the VEK User's Guide.\n");
  exitVEK(127);
}

void fail_invalid_arguments() {
  std::fprintf(message_stream, "\nInvalid arguments.\n");
  fail_with_usage_hint();
}

}  // namespace vek

namespace vek {
void on_user_break() {
    std::fprintf(message_stream, "\nStopped at user request\n");
    exitVEK(6);
}
}  // namespace vek

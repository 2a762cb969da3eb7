#include "frontend/keycmd.h"

#include <cstdio>
#include <cstring>

#include "keymgmt/keygen.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

int run_key_command(char letter) {
    if (letter == '\0' || std::strchr("vVacmdegrxs", letter) == nullptr) fail_invalid_arguments();
    if ((letter == 'g' || letter == 'e') && (settings.filter_io || settings.BATCHMODE)) fail_invalid_arguments();
    if (!settings.filter_io) message_stream = stdout;
    if (letter == 'g') return key_command_generate(file_args, file_arg_count);
    // The other key management commands are not built yet.
    std::fputs(translate("\aThis function is not available yet.\n"), message_stream);
    return EXIT_UNSPECIFIED;
}

}  // namespace vek

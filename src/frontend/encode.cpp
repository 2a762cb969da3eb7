#include "frontend/encode.h"

#include <cstdio>

#include "support/exit.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

void run_encode_pipeline() {
    // The stages of an outgoing message are not built yet.
    std::fputs(translate("\aThis function is not available yet.\n"), message_stream);
    exitVEK(127);
}

}  // namespace vek

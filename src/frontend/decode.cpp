#include "frontend/decode.h"

#include <cstdio>

#include "support/exit.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

void run_decode() {
    // Armor reading and packet processing are not built yet.
    std::fputs(translate("\aThis function is not available yet.\n"), message_stream);
    exitVEK(127);
}

}  // namespace vek

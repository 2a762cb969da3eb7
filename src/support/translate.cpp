#include "support/translate.h"

namespace vek {

// No catalogue is loaded yet: every message is shown in English.
const char* translate(const char* english) { return english; }

}  // namespace vek

#include "frontend/run.h"
namespace vek { void gather_pass_phrases(int, char**) {} }

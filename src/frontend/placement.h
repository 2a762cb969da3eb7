// Helpers shared by the encode and decode runs: putting a finished file in
// place, and the ending of flows that are not built yet.
#pragma once

#include "support/ask.h"

namespace vek {

// True when `name` is a live temporary file of this run.
[[nodiscard]] bool is_temporary_file(const char* name);

// Puts `file` in place as `name`. A temporary file is renamed (savetemp);
// any other file (the user's own input, which no stage replaced) is copied
// and left where it is. Either way an existing file under `name` is asked
// about first (confirm_overwrite), unless `existing` says the caller has
// settled the name already: then it is replaced. Returns the name used
// (`name` or one the user typed, valid until the next question) or nullptr
// after a refusal or "Can't create output file".
[[nodiscard]] const char* place_file(const char* file, const char* name, existing_output existing);

}  // namespace vek

/*
 * Defines the process-wide records with their starting values.
 */
#include "support/globals.h"

namespace vek {

settings_record settings;
char** file_args = nullptr;
int file_arg_count = 0;
std::FILE* message_stream = stderr;
int charset_retry = RETRY_OFF;

// Leaves file_args, message_stream and charset_retry as they are.
void reset_settings() { settings = settings_record{}; }

}  // namespace vek

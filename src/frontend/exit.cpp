#include "support/exit.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>

#include "crypto/random.h"
#include "frontend/banner.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/wipe.h"
#include "support/globals.h"
#include "support/passphrases.h"
#include "support/streambuf.h"
#include "support/statusfd.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

namespace {

inline constexpr std::size_t STACK_SCRUB_SIZE = 4096;

// Clears a stretch of stack below the caller, where earlier calls may have
// left keys, pass phrases or plaintext. Kept out of line so that the area
// really is a frame of its own.
[[gnu::noinline]] void scrub_stack() {
    unsigned char scratch[STACK_SCRUB_SIZE];
    wipe(scratch, sizeof scratch);
}

stream_buffer stdout_buffer;
bool stdout_buffered = false;

}  // namespace

void buffer_standard_output() {
    // At a terminal stdout stays line-buffered, so that every line shows as
    // it is written.
    if (isatty(STDOUT_FILENO) != 0) return;
    use_stream_buffer(stdout, stdout_buffer);
    stdout_buffered = true;
}

void exitVEK(int code) {
    // A second interrupt must not start the clean-up again halfway through.
    hold_break_signals();
    if (settings.diagnostics) std::fprintf(message_stream, "exitVEK: exitcode = %d\n", code);
    status_exit(code);
    passphrases_wipe();
    remove_all_temps();
    random_seed_at_exit();
    restore_terminal();
    scrub_stack();
    std::fflush(stdout);
    if (stdout_buffered) wipe_stream_buffer(stdout_buffer);
    std::fflush(stderr);
    // Not exit(): a stream still open here belongs to an operation that was
    // abandoned (an interrupted copy, say), and flushing it now would write
    // its buffered plaintext into a file already scrubbed and removed.
    _exit(code);
}

namespace {

// write() until done or failed; the break handler's only output.
void write_raw(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void on_user_break_in_signal() {
    int fd = message_stream == stdout ? STDOUT_FILENO : STDERR_FILENO;
    static const char stopped[] = "\nStopped at user request\n";
    write_raw(fd, stopped, sizeof stopped - 1);
    if (settings.diagnostics) {
        static const char trace[] = "exitVEK: exitcode = 6\n";
        write_raw(fd, trace, sizeof trace - 1);
    }
    if (settings.STATUSFD >= 0) {
        static const char status[] = "[VEK:1] ERROR 6\n";
        write_raw(settings.STATUSFD, status, sizeof status - 1);
    }
    passphrases_wipe();
    remove_all_temps_in_signal();
    restore_terminal();
    scrub_stack();
    _exit(EXIT_USER_BREAK);
}

void fail_internal_check(const char* condition, const char* module, int line) {
    std::fprintf(stderr, "\nInternal error: \"%s\" does not hold (module %s, line %d)\n", condition, module, line);
    exitVEK(EXIT_UNSPECIFIED);
}

void fail_with_usage_hint() {
    std::fputs(translate("\nFor a usage summary, type:  vek -h\n"), message_stream);
    std::fputs(translate("For more detailed help, consult the VEK User's Guide.\n"), message_stream);
    exitVEK(settings.pending_exit_code != 0 ? settings.pending_exit_code : EXIT_UNSPECIFIED);
}

void fail_invalid_arguments() {
    print_banner();
    std::fputs(translate("\nInvalid arguments.\n"), message_stream);
    settings.pending_exit_code = EXIT_INVALID_ARGUMENTS;
    fail_with_usage_hint();
}

void on_user_break() {
    std::fputs(translate("\nStopped at user request\n"), message_stream);
    exitVEK(EXIT_USER_BREAK);
}

void on_break_signal(bool waiting) {
    if (waiting) on_user_break();
    on_user_break_in_signal();
}

}  // namespace vek

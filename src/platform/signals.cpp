#include "platform/signals.h"

#include <csignal>

#include "platform/terminal.h"

namespace vek {

namespace {

constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t waiting_depth = 0;

// Set once before any handler is installed, read only by the handler.
break_handler installed_handler = nullptr;

void on_break_signal(int) {
    // The run ends here. The other break signals stay blocked (sa_mask)
    // meanwhile, so the clean-up cannot be entered twice.
    restore_terminal();
    installed_handler(waiting_depth > 0);
}

}  // namespace

break_wait::break_wait() { waiting_depth = waiting_depth + 1; }

break_wait::~break_wait() { waiting_depth = waiting_depth - 1; }

void install_break_handlers(break_handler on_break) {
    installed_handler = on_break;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);

    struct sigaction handler = {};
    handler.sa_handler = on_break_signal;
    sigemptyset(&handler.sa_mask);
    for (int s : break_signals) sigaddset(&handler.sa_mask, s);

    for (int s : break_signals) {
        struct sigaction previous = {};
        if (sigaction(s, &ignore, &previous) != 0) continue;
        if (previous.sa_handler != SIG_IGN) (void)sigaction(s, &handler, nullptr);
    }
    ignore_broken_pipes();
}

void ignore_broken_pipes() {
    // A reader that goes away (vek -f ... | head, vek -h | head) must show as
    // a write error that ends the run through the clean-up, not kill the
    // process with a temporary file still on disk. A program started from
    // here (the pager) gets the default disposition back before it runs.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void hold_break_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : break_signals) sigaddset(&set, s);
    (void)sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace vek

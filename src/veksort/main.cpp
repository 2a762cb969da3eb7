// veksort: sorts a keyring and drops unwanted keys from it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ask.h"
#include "cmdline.h"
#include "keyring.h"

int main(int argc, char** argv) {
    veksort::sort_run run;
    if (argc < 2 || argc > 3 || veksort::parse_option(argv[1], run) != 0) {
        veksort::print_usage(stderr);
        return 1;
    }

    std::string keyring;
    if (argc == 3) {
        keyring = argv[2];
    } else {
        std::fputs("No filename given, assuming default keyring.\n", stdout);
        if (veksort::default_keyring_path(std::getenv("VEKPATH"), std::getenv("HOME"), keyring) != 0) {
            std::fprintf(stderr, "Could not open keyring file '%s'.\n", keyring.c_str());
            return -veksort::ERR_CANNOT_OPEN;
        }
    }

    // A file size limit must show up as a write error, not end the run
    // half way.
    signal(SIGXFSZ, SIG_IGN);
    if (run.remove_bad) run.answers = veksort::open_answer_source();
    const int rc = veksort::process_keyring(keyring, run);
    veksort::close_answer_source(run.answers);
    return -rc;
}

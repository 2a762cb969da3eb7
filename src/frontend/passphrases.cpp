#include "frontend/passphrases.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "crypto/passphrase.h"
#include "frontend/options.h"
#include "platform/wipe.h"

namespace vek {

namespace {

// Bytes of one pass phrase read from VEKPASSFD, its line end not counted.
inline constexpr std::size_t PASSFD_BUFFER_SIZE = 256;

// Reads one line from descriptor `fd`, byte by byte so that nothing after
// the line end is taken from a shared descriptor.
void read_pass_descriptor(int fd) {
    char buffer[PASSFD_BUFFER_SIZE];
    std::size_t length = 0;
    bool too_long = false;
    int read_error = 0;
    char c;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) read_error = errno;
        if (got != 1 || c == '\n') break;
        if (length < sizeof buffer)
            buffer[length++] = c;
        else
            too_long = true;
    }
    wipe(&c, sizeof c);
    if (read_error != 0) {
        // A descriptor that is not open must not pass for an empty pass phrase.
        std::fprintf(stderr, "\n\aThe pass phrase could not be read from VEKPASSFD (%s); ignored.\n",
                     std::strerror(read_error));
    } else if (too_long) {
        std::fprintf(stderr, "\n\aThe pass phrase read from VEKPASSFD is longer than %zu bytes; ignored.\n",
                     sizeof buffer);
    } else {
        (void)take_given_passphrase(passphrase_source::descriptor, buffer, length);
    }
    wipe(buffer, sizeof buffer);
}

}  // namespace

void take_grouped_pass_phrase(char* phrase) {
    const std::size_t length = std::strlen(phrase);
    if (std::strspn(phrase, " ") == length) return;  // blanked already by gather_pass_phrases
    (void)take_given_passphrase(passphrase_source::option, phrase, length);
    std::memset(phrase, ' ', length);
}

void gather_pass_phrases(int argc, char** argv) {
    if (char* env = std::getenv("VEKPASS"); env != nullptr) {
        const std::size_t length = std::strlen(env);
        (void)take_given_passphrase(passphrase_source::environment, env, length);
        // Blank it where the environment block holds it (what the process
        // shows of its environment), then keep it from every child.
        std::memset(env, ' ', length);
        (void)unsetenv("VEKPASS");
    }
    // The option scanner itself walks the arguments, so that only a real -z
    // is taken: never the value of -o or -u, nor an argument after "--".
    option_state = option_scanner{};
    option_state.print_errors = false;
    while (option_state.index < argc) {
        if (option_state.position == 1) {
            const char* arg = argv[option_state.index];
            if (std::strcmp(arg, "--") == 0) break;
            if (std::strncmp(arg, "-@", 2) == 0) {  // a file argument, as in the option loop
                ++option_state.index;
                continue;
            }
        }
        const int letter = next_option(argc, argv, OPTION_LETTERS);
        if (letter == NO_MORE_OPTIONS) {
            ++option_state.index;
            option_state.position = 1;
            continue;
        }
        if (letter != 'z' || option_state.value == nullptr) continue;
        char* phrase = option_state.value;
        const std::size_t length = std::strlen(phrase);
        (void)take_given_passphrase(passphrase_source::option, phrase, length);
        // Blank the phrase where the process's argument memory holds it.
        std::memset(phrase, ' ', length);
    }
    reset_option_scanner();
    if (const char* fd_text = std::getenv("VEKPASSFD"); fd_text != nullptr && fd_text[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        const long fd = std::strtol(fd_text, &end, 10);
        if (errno == 0 && *end == '\0' && fd >= 0 && fd <= INT32_MAX) read_pass_descriptor(static_cast<int>(fd));
    }
}

}  // namespace vek

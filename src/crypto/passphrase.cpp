#include "crypto/passphrase.h"

#include <cstdio>
#include <cstring>

#include "crypto/md5.h"
#include "crypto/random.h"
#include "platform/terminal.h"
#include "platform/wipe.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/translate.h"

namespace vek {

static_assert(IDEA_KEY_SIZE == MD5_DIGEST_SIZE, "a pass-phrase key is one MD5 digest");

namespace {

constexpr std::size_t ENTRY_BUFFER_SIZE = 256;
static_assert(PASSPHRASE_MAX_LENGTH < ENTRY_BUFFER_SIZE, "room for the terminator");

void prompt(const char* text) {
    std::fputs(translate(text), message_stream);
    std::fflush(message_stream);
}

}  // namespace

void passphrase_to_key(const std::uint8_t* bytes, std::size_t length,
                       std::uint8_t key_out[IDEA_KEY_SIZE]) {
    md5_buffer(bytes, length, key_out);
}

bool passphrase_key_is_empty(const std::uint8_t key[IDEA_KEY_SIZE]) {
    static const std::uint8_t no_bytes[1] = {};
    std::uint8_t empty[IDEA_KEY_SIZE];
    passphrase_to_key(no_bytes, 0, empty);
    return std::memcmp(key, empty, sizeof empty) == 0;
}

const char NO_PASSPHRASE_SOURCES_LINE[] =
    "\n\aNo pass phrase can be asked for here: give one in VEKPASS, through VEKPASSFD, or with -z.\n";

int ask_passphrase(std::uint8_t key_out[IDEA_KEY_SIZE], int mode, bool* input_ended) {
    if (settings.BATCHMODE) {
        std::fputs(translate(NO_PASSPHRASE_SOURCES_LINE), message_stream);
        std::fflush(message_stream);
        if (input_ended != nullptr) *input_ended = true;
        return 0;
    }
    if (settings.SHOWPASS) mode = PASSPHRASE_SHOWN;
    const bool echo = mode == PASSPHRASE_SHOWN;
    char phrase[ENTRY_BUFFER_SIZE];
    char again[ENTRY_BUFFER_SIZE];
    std::memset(again, 0, sizeof again);
    std::size_t length;
    bool ended = false;
    for (;;) {
        prompt("\nEnter pass phrase: ");
        length = read_line(phrase, PASSPHRASE_MAX_LENGTH, echo, &ended);
        if (ended || mode != PASSPHRASE_TWICE) break;
        prompt("\nEnter same pass phrase again: ");
        std::size_t again_length = read_line(again, PASSPHRASE_MAX_LENGTH, echo, &ended);
        // Without more input the two entries can never agree.
        if (ended) break;
        if (again_length == length && std::memcmp(phrase, again, length) == 0) break;
        prompt("\n\aError: Pass phrases were different.  Try again.");
        wipe(again, sizeof again);
    }
    if (mode != PASSPHRASE_SHOWN && (settings.filter_io || settings.quiet)) {
        std::fputc('\n', message_stream);
        std::fflush(message_stream);
    }
    int made = 0;
    if (!ended && length > 0) {
        passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase), length, key_out);
        made = 1;
    }
    wipe(phrase, sizeof phrase);
    wipe(again, sizeof again);
    forget_typed_keys();
    if (ended && !terminal_present()) {
        std::fputs(translate(NO_PASSPHRASE_SOURCES_LINE), message_stream);
        std::fflush(message_stream);
    }
    if (input_ended != nullptr) *input_ended = ended;
    return made;
}

}  // namespace vek

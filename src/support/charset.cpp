/*
 * Picks a pair of conversion tables by character set name and maps single bytes through them.
 * charset_setup reads and corrects settings.CHARSET and leaves its choice in two global pointers,
 * which to_external and to_local consult for each byte. A changed setting therefore has no effect
 * until charset_setup runs again.
 */
#include "support/charset.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "support/charset_tables.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

const unsigned char* to_local_table = nullptr;
const unsigned char* to_external_table = nullptr;

namespace {

struct charset_entry {
    const char* name;
    const unsigned char* to_local;
    const unsigned char* to_external;
};

namespace t = charset_tables;

// The supported local character sets. A pair maps the upper half of the
// local set to the external one (ISO 8859-1, ISO 8859-2 or KOI8-R) and back.
constexpr charset_entry charsets[] = {
    {"latin1", nullptr, nullptr},
    {"koi8", nullptr, nullptr},
    {"noconv", nullptr, nullptr},
    {"cp850", t::cp850_to_local, t::cp850_to_external},
    {"cp852", t::cp852_to_local, t::cp852_to_external},
    {"cp860", t::cp860_to_local, t::cp860_to_external},
    {"cp866", t::cp866_to_local, t::cp866_to_external},
    {"alt_codes", t::cp866_to_local, t::cp866_to_external},
    {"keybcs2", t::keybcs2_to_local, t::keybcs2_to_external},
    {"next", t::next_to_local, t::next_to_external},
    {"mac", t::mac_to_local, t::mac_to_external},
    {"ascii", t::ascii_to_local, nullptr},
};

void set_charset_name(const char* name) { std::snprintf(settings.CHARSET, sizeof settings.CHARSET, "%s", name); }

}  // namespace

void charset_setup() {
    // Clearing both pointers first means that an unknown name ends with no conversion, not with
    // the tables of the previous set.
    to_local_table = nullptr;
    to_external_table = nullptr;
    if (settings.CHARSET[0] == '\0') {
        set_charset_name(std::strcmp(settings.LANGUAGE, "ru") == 0 ? "alt_codes" : "cp850");
    } else {
        for (char* p = settings.CHARSET; *p != '\0'; ++p)
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    for (const charset_entry& c : charsets) {
        // A match may still leave a pointer null: "ascii" converts towards the local set only.
        if (std::strcmp(settings.CHARSET, c.name) == 0) {
            to_local_table = c.to_local;
            to_external_table = c.to_external;
            return;
        }
    }
    std::fprintf(stderr, translate("Unsupported character set: '%s'\n"), settings.CHARSET);
    // The setting now agrees with the cleared pointers, and a later call finds this name without
    // repeating the message.
    set_charset_name("noconv");
}

unsigned char to_external(unsigned char c) {
    // The test for 128 keeps the index within the table: byte 128 reads entry 0 and byte 255 entry
    // 127.
    return (to_external_table != nullptr && c >= 128) ? to_external_table[c - 128] : c;
}

unsigned char to_local(unsigned char c) {
    return (to_local_table != nullptr && c >= 128) ? to_local_table[c - 128] : c;
}

}  // namespace vek

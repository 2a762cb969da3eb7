#include "support/charset.h"

#include <cctype>
#include <cstdio>
#include <cstring>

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

// The supported local character sets. The conversion tables of the code
// pages are not built in yet: until they are, those sets convert nothing.
constexpr charset_entry charsets[] = {
    {"latin1", nullptr, nullptr}, {"koi8", nullptr, nullptr},    {"noconv", nullptr, nullptr},
    {"cp850", nullptr, nullptr},  {"cp852", nullptr, nullptr},   {"cp860", nullptr, nullptr},
    {"cp866", nullptr, nullptr},  {"alt_codes", nullptr, nullptr}, {"keybcs2", nullptr, nullptr},
    {"next", nullptr, nullptr},   {"mac", nullptr, nullptr},     {"ascii", nullptr, nullptr},
};

void set_charset_name(const char* name) {
  std::snprintf(settings.CHARSET, sizeof settings.CHARSET, "%s", name);
}

}  // namespace

void charset_setup() {
  to_local_table = nullptr;
  to_external_table = nullptr;
  if (settings.CHARSET[0] == '\0') {
    set_charset_name(std::strcmp(settings.LANGUAGE, "ru") == 0 ? "alt_codes" : "cp850");
  } else {
    for (char* p = settings.CHARSET; *p != '\0'; ++p)
      *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  for (const charset_entry& c : charsets) {
    if (std::strcmp(settings.CHARSET, c.name) == 0) {
      to_local_table = c.to_local;
      to_external_table = c.to_external;
      return;
    }
  }
  std::fprintf(stderr, translate("Unsupported character set: '%s'\n"), settings.CHARSET);
  set_charset_name("noconv");
}

unsigned char to_external(unsigned char c) {
  return (to_external_table != nullptr && c >= 128) ? to_external_table[c - 128] : c;
}

unsigned char to_local(unsigned char c) {
  return (to_local_table != nullptr && c >= 128) ? to_local_table[c - 128] : c;
}

}  // namespace vek

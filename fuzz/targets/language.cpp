// The translation file reader and its index on arbitrary input: the input
// up to a line "%%INDEX%%" is language.txt, the rest (when there is such a
// line) its language.idx. A few messages are looked up in German, then again
// after the catalogue is opened anew (reading the index the first pass
// wrote, or the one given). A translation handed out keeps the conversions
// of its English text and fits the translation buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_env.h"
#include "support/translate.h"

namespace {

const char* const MESSAGES[] = {
    "Current time: %s\n",
    "(c) 2026 The Vekora developers.\n",
    "\a\nError: '%s' is not a ciphertext, signature, or key file.\n",
    "Vekora %s - public-key file encryption and signatures.\n",
    "%d-bit key, key ID %s, created %s\n",
    "Edition for use worldwide.\n",
    "no such message in any catalogue\n",
};

void look_up_all() {
    for (const char* english : MESSAGES) {
        const char* shown = vek::translate(english);
        if (shown == english) continue;
        if (std::strlen(shown) >= vek::TRANSLATION_CAPACITY || !vek::same_conversions(english, shown)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool placed = [] {
        std::string dir = fuzzenv::scratch();
        dir.pop_back();
        return setenv("VEKPATH", dir.c_str(), 1) == 0;
    }();
    if (!placed) std::abort();
    fuzzenv::reset();
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "de");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view mark = "\n%%INDEX%%\n";
    const std::size_t split = text.find(mark);
    const std::string catalogue = fuzzenv::path("language.txt");
    const std::string index = fuzzenv::path("language.idx");
    unlink(index.c_str());
    if (split == std::string_view::npos) {
        fuzzenv::write_file(catalogue, data, size);
    } else {
        fuzzenv::write_file(catalogue, data, split + 1);
        fuzzenv::write_file(index, data + split + mark.size(), size - split - mark.size());
    }
    vek::translate_reset();
    look_up_all();
    vek::translate_reset();
    look_up_all();
    vek::translate_reset();
    fuzzenv::clean({catalogue, index});
    return 0;
}

#include "sortname.h"

#include <algorithm>
#include <cstddef>

namespace veksort {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string sort_name_of(std::string_view user_id) {
    const size_t nul = user_id.find('\0');
    std::string s(user_id.substr(0, nul));

    // The name proper: letters, blanks, dots and dashes up to the first other
    // byte (an address, a comment, or a byte of 128 and above).
    size_t run = 0;
    while (run < s.size()) {
        const auto c = static_cast<unsigned char>(s[run]);
        if (!(is_ascii_letter(c) || is_ascii_space(c) || c == '.' || c == '-')) break;
        ++run;
    }
    if (run > 0) s.resize(run);

    while (!s.empty() && (s.back() == ' ' || s.back() == '>' || s.back() == '-')) s.pop_back();
    for (char& ch : s) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (!s.empty() && s.front() == '<') s.erase(0, 1);

    // Generation and title suffixes; once one is cut the others no longer fit
    // at their places before the old end, so at most one goes.
    static constexpr std::string_view suffixes[] = {" I", " II", " III", " JR.", " M.D."};
    for (std::string_view suffix : suffixes) {
        if (ends_with(s, suffix)) {
            s.resize(s.size() - suffix.size());
            break;
        }
    }

    // "before after" becomes "afterbefore".
    const size_t space = s.rfind(' ');
    if (space != std::string::npos) {
        std::rotate(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(space) + 1, s.end());
        s.pop_back();
    }
    return s;
}

bool is_bogus_user_id(std::string_view user_id) {
    static constexpr std::string_view suspicious[] = {"FUCK", "DICK", "SHIT", "BEGIN", "***", BOGUS_MAIL_DOMAIN};
    if (user_id.size() > BOGUS_USER_ID_LENGTH) return true;
    for (std::string_view word : suspicious) {
        if (user_id.find(word) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace veksort

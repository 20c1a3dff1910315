// SPDX-License-Identifier: MIT
/* Text helpers shared by the daemon's device sources. */
#include "device.h"

#include <cctype>

namespace kovd {

// Brings strings from the device sources into the forms that Device holds; the helpers keep no
// state and can be called in any order. NormalizeHexId writes *out only after each digit has
// passed, so a false result leaves the old value there: "0x4E8" loses its prefix, gains one zero
// and becomes "04e8".
bool NormalizeHexId(const std::string &text, std::string *out) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 4) return false;
    // The length check above keeps this unsigned subtraction from wrapping round.
    std::string result(4 - digits.size(), '0');
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    *out = result;
    return true;
}

std::string Basename(const std::string &path) {
    // Trailing slashes are skipped first, so "/a/b//" gives "b"; an empty path or one of slashes
    // alone gives "".
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::string();
    size_t start = path.find_last_of('/', end);
    start = (start == std::string::npos) ? 0 : start + 1;
    return path.substr(start, end - start + 1);
}

std::string DevnameOf(const std::string &name) {
    return name.compare(0, 5, "/dev/") == 0 ? name.substr(5) : name;
}

std::string Trim(const std::string &text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

}  // namespace kovd

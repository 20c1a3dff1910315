// SPDX-License-Identifier: MIT
/* Parsing of the scripted device source. */
#include "script.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace kovd {
namespace {

// Splitting with >> drops runs of blanks, so no word is ever empty and a blank line gives an empty
// vector. ParseScriptLine reads words[0] without a check because it has already returned for empty
// text.
std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// The text of `line` after its first `n` words, trimmed.
std::string RestAfterWords(const std::string &line, size_t n) {
    // With n = 3, "add /d/1 046d:c31c My  Pad" moves pos to 3, 8 and 18, the blank after each
    // word, and returns "My  Pad". Blanks inside the rest survive, which joining the split words
    // again would not give.
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        // No blank after a counted word means that nothing follows it, which is how an add without
        // a name ends up with an empty one.
        if (pos == std::string::npos) return std::string();
    }
    return Trim(line.substr(pos));
}

// A device path: '/' and a name, no blanks or control characters (words
// are split at blanks already).
bool ValidDevpath(const std::string &path, std::string *error) {
    if (path.empty() || path[0] != '/') {
        *error = "device path '" + path + "' must start with '/'";
        return false;
    }
    if (path.size() < 2) {
        *error = "device path '/' must name a device after the '/'";
        return false;
    }
    // The bytes are compared as unsigned char so that those from 0x80 up, as in UTF-8 names, pass.
    // As negative plain chars they would fall below 0x21.
    for (unsigned char c : path) {
        if (c < 0x21 || c == 0x7f) {
            *error = "device path '" + path + "' must not hold control characters";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseScriptLine(const std::string &line, ScriptStep *step, std::string *error) {
    std::string text = Trim(line);
    // The step is built aside and copied to *step only on success, so a rejected line leaves the
    // caller's step as it was.
    ScriptStep result;
    if (text.empty() || text[0] == '#') {
        *step = result;
        return true;
    }
    std::vector<std::string> words = Words(text);
    const std::string &cmd = words[0];
    if (cmd == "add") {
        // A minimum rather than an exact count, since the optional name may run to several words.
        if (words.size() < 3) {
            *error = "add needs a device path and vid:pid, e.g. add /devices/usb1/1-1 046d:c31c";
            return false;
        }
        if (!ValidDevpath(words[1], error)) return false;
        size_t colon = words[2].find(':');
        if (colon == std::string::npos || !NormalizeHexId(words[2].substr(0, colon), &result.vid) ||
            !NormalizeHexId(words[2].substr(colon + 1), &result.pid)) {
            *error = "vid:pid '" + words[2] +
                     "' must be two hexadecimal numbers of 1 to 4 digits, e.g. 046d:c31c";
            return false;
        }
        result.kind = ScriptStep::kAdd;
        result.devpath = words[1];
        result.name = RestAfterWords(text, 3);
    } else if (cmd == "remove") {
        if (words.size() != 2) {
            *error = "remove takes one device path";
            return false;
        }
        if (!ValidDevpath(words[1], error)) return false;
        result.kind = ScriptStep::kRemove;
        result.devpath = words[1];
    } else if (cmd == "pause") {
        if (words.size() != 2) {
            *error = "pause takes a number of milliseconds";
            return false;
        }
        const std::string &ms = words[1];
        char *end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an older error would
        // otherwise reject a good number.
        errno = 0;
        unsigned long value = strtoul(ms.c_str(), &end, 10);
        // The first character must be a digit because strtoul itself takes leading blanks and
        // signs: "+5" would pass and "-1" would wrap around to a huge value. The test of *end
        // rejects trailing text as in "12x".
        if (ms.empty() || ms[0] < '0' || ms[0] > '9' || *end != '\0' || errno != 0 ||
            value > 3600000ul) {
            *error = "pause '" + ms + "' must be a number of milliseconds, 0 to 3600000";
            return false;
        }
        result.kind = ScriptStep::kPause;
        result.ms = value;
    } else if (cmd == "wait-client") {
        if (words.size() != 1) {
            *error = "wait-client takes nothing";
            return false;
        }
        result.kind = ScriptStep::kWaitClient;
    } else {
        *error = "unknown command '" + cmd + "' (add, remove, pause, wait-client)";
        return false;
    }
    *step = result;
    return true;
}

Device ScriptDevice(const ScriptStep &step) {
    Device dev;
    dev.devpath = step.devpath;
    dev.devname = Basename(step.devpath);
    dev.vid = step.vid;
    dev.pid = step.pid;
    dev.sub = step.name.empty() ? std::string("usb") : step.name;
    return dev;
}

// Call it until it returns false, since one Feed may bring several lines. After "add\r\npau" it
// hands out "add" and keeps "pau" until more bytes or Finish arrive. An empty line still returns
// true.
bool LineBuffer::Next(std::string *line) {
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos) {
        if (!finished_ || pending_.empty()) return false;
        *line = pending_;
        pending_.clear();
        return true;
    }
    *line = pending_.substr(0, nl);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    pending_.erase(0, nl + 1);
    return true;
}

}  // namespace kovd

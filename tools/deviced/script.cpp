// SPDX-License-Identifier: MIT
/* Parsing and writing of the scripted device source. */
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

// A device path: '/' and a name. Version 1 has no escapes, so no blanks or
// control characters either (words are split at blanks already); version 2
// takes whatever its escapes give but a NUL, which no record can carry.
bool ValidDevpath(const std::string &path, int version, std::string *error) {
    if (path.empty() || path[0] != '/') {
        *error = "device path '" + EscapeStoryValue(path) + "' must start with '/'";
        return false;
    }
    if (path.size() < 2) {
        *error = "device path '/' must name a device after the '/'";
        return false;
    }
    for (unsigned char c : path) {
        if (c == 0 || (version < 2 && (c < 0x21 || c == 0x7f))) {
            *error = "device path '" + EscapeStoryValue(path) + "' must not hold control characters";
            return false;
        }
    }
    return true;
}

// A decimal number of 0 to `max`; false for anything else.
bool ParseCount(const std::string &text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > max) {
        return false;
    }
    *out = value;
    return true;
}

// The latest time a recorded step may carry: ten days, in milliseconds.
constexpr unsigned long kMaxStoryTimeMs = 10ul * 24 * 3600 * 1000;

bool ParseIds(const std::string &word, ScriptStep *result, std::string *error) {
    size_t colon = word.find(':');
    if (colon == std::string::npos || !NormalizeHexId(word.substr(0, colon), &result->vid) ||
        !NormalizeHexId(word.substr(colon + 1), &result->pid)) {
        *error = "vid:pid '" + EscapeStoryValue(word) +
                 "' must be two hexadecimal numbers of 1 to 4 digits, e.g. 046d:c31c";
        return false;
    }
    return true;
}

// The device path word of a step: as it is (version 1) or unescaped.
bool ParseDevpath(const std::string &word, int version, std::string *path, std::string *error) {
    if (version >= 2) {
        if (!UnescapeStoryValue(word, path, error)) {
            *error = "device path: " + *error;
            return false;
        }
    } else {
        *path = word;
    }
    return ValidDevpath(*path, version, error);
}

// Version 2: the FIELD=VALUE words after vid:pid.
bool ParseFields(const std::vector<std::string> &words, size_t from, ScriptStep *result,
                 std::string *error) {
    for (size_t i = from; i < words.size(); ++i) {
        const std::string &w = words[i];
        size_t eq = w.find('=');
        if (eq == std::string::npos) {
            *error = "expected FIELD=VALUE (devname, devtype, macaddr or sub) after vid:pid, got '" +
                     w + "' (a version 2 story writes a blank as \\x20)";
            return false;
        }
        const std::string key = w.substr(0, eq);
        struct {
            const char *name;
            bool *has;
            std::string *value;
        } fields[] = {{"devname", &result->hasDevname, &result->devname},
                      {"devtype", &result->hasDevtype, &result->devtype},
                      {"macaddr", &result->hasMacaddr, &result->macaddr},
                      {"sub", &result->hasSub, &result->sub}};
        bool known = false;
        for (auto &f : fields) {
            if (key != f.name) continue;
            known = true;
            if (*f.has) {
                *error = "field '" + key + "' is given twice";
                return false;
            }
            if (!UnescapeStoryValue(w.substr(eq + 1), f.value, error)) {
                *error = "field '" + key + "': " + *error;
                return false;
            }
            *f.has = true;
        }
        if (!known) {
            *error = "field '" + key + "' is not known (expected devname, devtype, macaddr or sub)";
            return false;
        }
    }
    return true;
}

bool ParseAddOrRemove(const std::string &text, const std::vector<std::string> &words, size_t first,
                      int version, ScriptStep *result, std::string *error) {
    const std::string &cmd = words[first];
    const size_t n = words.size() - first;
    if (cmd == "add") {
        if (n < 3) {
            *error = "add needs a device path and vid:pid, e.g. add /devices/usb1/1-1 046d:c31c";
            return false;
        }
        if (!ParseDevpath(words[first + 1], version, &result->devpath, error)) return false;
        if (!ParseIds(words[first + 2], result, error)) return false;
        if (version >= 2) {
            if (!ParseFields(words, first + 3, result, error)) return false;
        } else {
            result->name = RestAfterWords(text, first + 3);
        }
        result->kind = ScriptStep::kAdd;
        return true;
    }
    if (cmd == "remove") {
        if (n != 2) {
            *error = "remove takes one device path";
            return false;
        }
        if (!ParseDevpath(words[first + 1], version, &result->devpath, error)) return false;
        result->kind = ScriptStep::kRemove;
        return true;
    }
    return false;
}

}  // namespace

bool ParseScriptLine(const std::string &line, int version, ScriptStep *step, std::string *error) {
    std::string text = Trim(line);
    ScriptStep result;
    if (text.empty() || text[0] == '#') {
        *step = result;
        return true;
    }
    std::vector<std::string> words = Words(text);
    const std::string &cmd = words[0];
    if (cmd == "add" || cmd == "remove") {
        if (!ParseAddOrRemove(text, words, 0, version, &result, error)) return false;
    } else if (cmd == "at") {
        if (version < 2) {
            *error = "'at' steps need a 'version 2' line before the first step";
            return false;
        }
        const char *want = "at takes a time in milliseconds and an add, remove or wait-client "
                           "step, e.g. at 1500 remove /devices/usb1/1-1";
        if (words.size() < 3) {
            *error = want;
            return false;
        }
        if (!ParseCount(words[1], kMaxStoryTimeMs, &result.ms)) {
            *error = "at '" + words[1] + "' must be a number of milliseconds, 0 to " +
                     std::to_string(kMaxStoryTimeMs);
            return false;
        }
        if (words[2] == "wait-client") {
            if (words.size() != 3) {
                *error = "wait-client takes nothing";
                return false;
            }
            result.kind = ScriptStep::kWaitClient;
        } else if (words[2] != "add" && words[2] != "remove") {
            *error = std::string(want) + "; got '" + EscapeStoryValue(words[2]) + "'";
            return false;
        } else if (!ParseAddOrRemove(text, words, 2, version, &result, error)) {
            return false;
        }
        result.timed = true;
    } else if (cmd == "pause") {
        if (words.size() != 2) {
            *error = "pause takes a number of milliseconds";
            return false;
        }
        if (!ParseCount(words[1], 3600000ul, &result.ms)) {
            *error = "pause '" + words[1] + "' must be a number of milliseconds, 0 to 3600000";
            return false;
        }
        result.kind = ScriptStep::kPause;
    } else if (cmd == "wait-client") {
        if (words.size() != 1) {
            *error = "wait-client takes nothing";
            return false;
        }
        result.kind = ScriptStep::kWaitClient;
    } else if (cmd == "version") {
        unsigned long v = 0;
        if (words.size() != 2 || !ParseCount(words[1], 1000, &v) || v < kStoryVersionMin ||
            v > static_cast<unsigned long>(kStoryVersion)) {
            *error = "version '" + RestAfterWords(text, 1) + "' is not known: this kov-deviced reads "
                     "stories of version " + std::to_string(kStoryVersionMin) + " to " +
                     std::to_string(kStoryVersion);
            return false;
        }
        result.kind = ScriptStep::kVersion;
        result.version = static_cast<int>(v);
    } else {
        *error = "unknown command '" + EscapeStoryValue(cmd) + "' (expected add, remove, pause, wait-client" +
                 (version >= 2 ? ", at" : "") + " or version)";
        return false;
    }
    *step = result;
    return true;
}

Device ScriptDevice(const ScriptStep &step) {
    Device dev;
    dev.devpath = step.devpath;
    dev.devname = step.hasDevname ? step.devname : Basename(step.devpath);
    dev.vid = step.vid;
    dev.pid = step.pid;
    if (step.hasDevtype) dev.devtype = step.devtype;
    if (step.hasMacaddr) dev.macaddr = step.macaddr;
    if (step.hasSub) {
        dev.sub = step.sub;
    } else {
        dev.sub = step.name.empty() ? std::string("usb") : step.name;
    }
    return dev;
}

std::string EscapeStoryValue(const std::string &value) {
    std::string out;
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f || c == '\\') {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool UnescapeStoryValue(const std::string &text, std::string *value, std::string *error) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 3 >= text.size() || text[i + 1] != 'x' || hex(text[i + 2]) < 0 || hex(text[i + 3]) < 0) {
            *error = "'\\' must be followed by x and two hexadecimal digits (\\x20 for a blank, "
                     "\\x5c for a backslash) in '" + text + "'";
            return false;
        }
        out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
        i += 3;
    }
    *value = out;
    return true;
}

std::string StoryAddLine(const Device &dev) {
    return "add " + EscapeStoryValue(dev.devpath) + " " + dev.vid + ":" + dev.pid +
           " devname=" + EscapeStoryValue(dev.devname) + " devtype=" + EscapeStoryValue(dev.devtype) +
           " macaddr=" + EscapeStoryValue(dev.macaddr) + " sub=" + EscapeStoryValue(dev.sub);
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

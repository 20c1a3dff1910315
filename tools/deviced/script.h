// SPDX-License-Identifier: MIT
/*
 * The scripted device source: a story of device events, one a line.
 *
 *   # a comment; blank lines are ignored
 *   version 2                             the format's version (none: 1)
 *   add <devpath> <vid>:<pid> [name...]   a device appears (version 1; name: its product string)
 *   add <devpath> <vid>:<pid> [field=value...]
 *                                         a device appears (version 2: devname, devtype,
 *                                         macaddr, sub, each value escaped)
 *   remove <devpath>                      it goes away
 *   pause <ms>                            wait before the next line
 *   wait-client                           hold the rest until a client has registered
 *   at <ms> add ... | remove ... | wait-client
 *                                         (version 2) a step at its time on the story's
 *                                         clock, which stands still while a story waits
 *                                         for a client
 *
 * The daemon reads the story from a file or from standard input, line by
 * line as it arrives, so a story can also be typed in by hand. The daemon's
 * recorder (--record) writes version 2: every string of a device record,
 * escaped, and the time of each event.
 */
#ifndef KOV_TOOLS_DEVICED_SCRIPT_H
#define KOV_TOOLS_DEVICED_SCRIPT_H

#include <string>

#include "device.h"

namespace kovd {

// The story versions this daemon reads; a story without a version line is 1.
constexpr int kStoryVersionMin = 1;
constexpr int kStoryVersion = 2;

struct ScriptStep {
    enum Kind { kNothing, kAdd, kRemove, kPause, kWaitClient, kVersion };
    Kind kind = kNothing;
    std::string devpath;
    std::string vid;   // four lower-case digits
    std::string pid;
    std::string name;  // version 1: the product string, empty when not given
    unsigned long ms = 0;  // a pause, or the time of a timed step
    bool timed = false;    // an "at" step (version 2): ms is its time on the story's clock
    int version = 0;       // of a version line
    // Version 2: the record's other strings, each set when given.
    bool hasDevname = false, hasDevtype = false, hasMacaddr = false, hasSub = false;
    std::string devname, devtype, macaddr, sub;
};

// Parses one line (without its newline) of a story of `version` (1 when the
// story has no version line). Comments and blank lines give kNothing.
// Returns false with a short reason, saying what was expected, in *error
// for a line that is not a valid step.
bool ParseScriptLine(const std::string &line, int version, ScriptStep *step, std::string *error);
inline bool ParseScriptLine(const std::string &line, ScriptStep *step, std::string *error) {
    return ParseScriptLine(line, 1, step, error);
}

// The device an add step describes. Version 1: devname is the last
// component of the path, sub the name (or "usb" when the step gives none).
// Version 2: the fields given, the same defaults for those that are not,
// devtype "usb_device" and macaddr "" unless given.
Device ScriptDevice(const ScriptStep &step);

// A value of a version 2 field (or device path): every byte that is a
// blank, a control character, DEL or a backslash is written \xHH; the
// others, UTF-8 included, are kept as they are.
std::string EscapeStoryValue(const std::string &value);
// Undoes EscapeStoryValue; false with *error set for a backslash that is
// not followed by x and two hexadecimal digits.
bool UnescapeStoryValue(const std::string &text, std::string *value, std::string *error);

// The version 2 line of an add of `dev` (without time and newline):
// "add DEVPATH VID:PID devname=... devtype=... macaddr=... sub=...".
std::string StoryAddLine(const Device &dev);

// Splits bytes read from the story into complete lines. Feed() appends
// bytes; Next() hands out the next complete line, and after Finish() also a
// last line that had no newline.
class LineBuffer {
public:
    void Feed(const char *data, size_t len) { pending_.append(data, len); }
    void Finish() { finished_ = true; }
    bool Next(std::string *line);
    bool Exhausted() const { return finished_ && pending_.empty(); }
    // Whether Next() can give nothing more until more is fed or finished.
    bool NeedsInput() const { return !finished_ && pending_.find('\n') == std::string::npos; }

private:
    std::string pending_;
    bool finished_ = false;
};

}  // namespace kovd

#endif

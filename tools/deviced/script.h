// SPDX-License-Identifier: MIT
/*
 * The scripted device source: a story of device events, one a line.
 *
 *   # a comment; blank lines are ignored
 *   add <devpath> <vid>:<pid> [name...]   a device appears (name: its product string)
 *   remove <devpath>                      it goes away
 *   pause <ms>                            wait before the next line
 *   wait-client                           hold the rest until a client has registered
 *
 * The daemon reads the story from a file or from standard input, line by
 * line as it arrives, so a story can also be typed in by hand.
 */
#ifndef KOV_TOOLS_DEVICED_SCRIPT_H
#define KOV_TOOLS_DEVICED_SCRIPT_H

#include <string>

#include "device.h"

namespace kovd {

struct ScriptStep {
    enum Kind { kNothing, kAdd, kRemove, kPause, kWaitClient };
    Kind kind = kNothing;
    std::string devpath;
    std::string vid;   // four lower-case digits
    std::string pid;
    std::string name;  // empty when not given
    unsigned long ms = 0;
};

// Parses one line (without its newline). Comments and blank lines give
// kNothing. Returns false with a short reason in *error for a line that is
// not a valid step.
bool ParseScriptLine(const std::string &line, ScriptStep *step, std::string *error);

// The device an add step describes: devname is the last component of the
// path, sub the name (or "usb" when the step gives none).
Device ScriptDevice(const ScriptStep &step);

// Splits bytes read from the story into complete lines. Feed() appends
// bytes; Next() hands out the next complete line, and after Finish() also a
// last line that had no newline.
class LineBuffer {
public:
    void Feed(const char *data, size_t len) { pending_.append(data, len); }
    void Finish() { finished_ = true; }
    bool Next(std::string *line);
    bool Exhausted() const { return finished_ && pending_.empty(); }

private:
    std::string pending_;
    bool finished_ = false;
};

}  // namespace kovd

#endif

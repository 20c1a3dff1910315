// SPDX-License-Identifier: MIT
/*
 * kov-device-monitor: registers one kovdevice client and prints a line for
 * every device the library reports, until SIGINT, SIGTERM or a closed
 * standard output. It uses the library's public API (and libdbus alone to
 * explain a failed registration).
 *
 * Standard output carries the monitor's device lines and nothing else; the
 * library's own log lines go to standard error through a log handler (or
 * nowhere with --quiet), beside the monitor's messages. They keep their
 * colour only when standard error is a terminal and NO_COLOR is unset or
 * empty; the monitor's own messages are always plain.
 */
#include <dbus/dbus.h>
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/log.h"
#include "kov/version.h"

#ifndef KOV_VERSION
#define KOV_VERSION "unknown"
#endif

namespace {

const char kDaemonName[] = "kov.device.detect.dest";

// Exit statuses.
enum {
    kExitOk = 0,          // stopped by a signal or a closed output, deregistered
    kExitFailed = 1,      // refused by the daemon, or deregistering failed
    kExitUsage = 2,       // bad command line
    kExitNoBus = 3,       // no session bus, or it cannot be reached
    kExitNoDaemon = 4,    // no daemon on the bus
};

const char kUsage[] =
    "Usage: kov-device-monitor [OPTION]...\n"
    "Registers a kovdevice client with the device daemon (kov.device.detect.dest on\n"
    "the session bus) and prints one line per device reported present (init) or\n"
    "gone (uninit), until SIGINT (Ctrl-C), SIGTERM or a closed standard output.\n"
    "\n"
    "  -n, --name=NAME        client name (default: kov-device-monitor)\n"
    "  -w, --white=LIST       report only these devices; LIST is VID:PID[,VID:PID]...\n"
    "                         in hexadecimal (e.g. 046d:c31c,781:5567); repeatable\n"
    "  -b, --black=LIST       never report these devices; repeatable\n"
    "  -s, --single           report at most one device at a time\n"
    "  -j, --json             print one JSON object per line\n"
    "  -q, --quiet            drop the library's log lines (default: standard error)\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the monitor's version and the loaded library's\n"
    "                         and exit\n"
    "\n"
    "Standard output: one line per event, nothing else:\n"
    "  monitor HH:MM:SS.mmm EVENT VID:PID DEVPATH DEVNAME (PRODUCT)\n"
    "with bytes that are not printable shown as \\xHH, the time local. With --json,\n"
    "an object with time (RFC 3339: local time with its UTC offset), event, client,\n"
    "action, vid, pid, devpath, devname, devtype and sub.\n"
    "Standard error: the monitor's messages and the library's log lines, the latter\n"
    "coloured only on a terminal and while NO_COLOR is unset or empty.\n"
    "\n"
    "On SIGINT or SIGTERM the monitor deregisters and exits; while the daemon does\n"
    "not answer, a second signal exits at once.\n"
    "\n"
    "Exit status:\n"
    "  0    stopped by a signal or a closed standard output, after deregistering\n"
    "  1    the daemon refused the registration, or deregistering failed\n"
    "  2    bad command line\n"
    "  3    no session bus, or the session bus cannot be reached\n"
    "  4    no kov.device.detect.dest on the session bus\n"
    "  130  a second SIGINT while deregistering (143 for SIGTERM)\n";

struct Options {
    std::string name = "kov-device-monitor";
    std::vector<unsigned int> white;
    std::vector<unsigned int> black;
    bool single = false;
    bool json = false;
    bool quiet = false;
};

Options gOptions;
pthread_t gMainThread;
// Set by a callback that could not write its line (the reader has gone).
std::atomic<bool> gOutputClosed{false};
// Set by the thread that deregistered, with its result.
std::atomic<bool> gDeregistered{false};
std::atomic<int> gDeregisterResult{0};

// The monitor's own wake-up for its main thread (blocked, taken by sigwait).
const int kWakeSignal = SIGUSR2;

// One hexadecimal id of one to four digits, nothing else.
bool ParseId(const std::string &text, unsigned int *out)
{
    if (text.empty() || text.size() > 4)
        return false;
    unsigned int v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<unsigned int>(d);
    }
    *out = v;
    return true;
}

// "046d:c31c,0781:5567" into VID:PID keys; on error *problem names the item.
bool ParseKeyList(const std::string &text, std::vector<unsigned int> *keys, std::string *problem)
{
    size_t pos = 0;
    for (int index = 1;; ++index) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.empty()) {
            *problem = "item " + std::to_string(index) + " of '" + text +
                       "' is empty (a list is VID:PID[,VID:PID]... with no empty items)";
            return false;
        }
        size_t colon = item.find(':');
        unsigned int vid = 0, pid = 0;
        if (colon == std::string::npos || !ParseId(item.substr(0, colon), &vid) ||
            !ParseId(item.substr(colon + 1), &pid)) {
            *problem = "bad VID:PID '" + item + "' (hexadecimal, one to four digits each, e.g. 046d:c31c)";
            return false;
        }
        keys->push_back(KOV_DEVICE_KEY(vid, pid));
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

// Length of the valid UTF-8 sequence at s[i] (0 when it is not one) and its
// code point.
size_t Utf8At(const std::string &s, size_t i, unsigned int *cp)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned int v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (t & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

// A code point a terminal acts on instead of showing: C0, DEL and C1.
bool IsControl(unsigned int cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// A field for the text lines: printable UTF-8 as it is, every other byte
// (control characters, escape sequences, invalid UTF-8, the backslash
// itself) as \xHH, so nothing a device chose reaches the terminal raw.
std::string TextField(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned int cp = 0;
        size_t n = Utf8At(s, i, &cp);
        if (n > 0 && !IsControl(cp) && cp != '\\') {
            out.append(s, i, n);
            i += n;
            continue;
        }
        size_t bad = n > 0 ? n : 1;
        for (size_t k = 0; k < bad; ++k) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i + k]));
            out += esc;
        }
        i += bad;
    }
    return out;
}

// A JSON string: invalid UTF-8 becomes U+FFFD, control characters (C0, DEL,
// C1) are escaped.
std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned int cp = 0;
        size_t n = Utf8At(s, i, &cp);
        if (n == 0) {
            out += "\\ufffd";
            i += 1;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (IsControl(cp)) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", cp);
                out += esc;
            } else {
                out.append(s, i, n);
            }
        }
        i += n;
    }
    return out + "\"";
}

std::string Field(const KovDeviceMessage *rec, int (*get)(const void *, char *, unsigned int))
{
    char buf[1024] = {0};
    // One byte short of the buffer: a longer field is cut, but terminated.
    int n = get(rec, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf) : std::string();
}

// The local time: "HH:MM:SS.mmm", or with the date RFC 3339's
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" (the offset from UTC, "+00:00" in UTC).
std::string Now(bool withDate)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    strftime(buf, sizeof buf, withDate ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
    char out[128];
    int n = snprintf(out, sizeof out, "%s.%03ld", buf, static_cast<long>(tv.tv_usec / 1000));
    if (withDate && n > 0 && static_cast<size_t>(n) < sizeof out) {
        long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
        long magnitude = offset < 0 ? -offset : offset;
        snprintf(out + n, sizeof out - static_cast<size_t>(n), "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                 magnitude / 60, magnitude % 60);
    }
    return out;
}

// Writes all of `text` to a descriptor; false when it cannot (EPIPE).
bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Message(const std::string &text) { WriteAll(2, "kov-device-monitor: " + text + "\n"); }

void Report(const char *event, const KovDeviceMessage *rec)
{
    if (gOutputClosed.load())
        return;
    std::string vid = Field(rec, KovDeviceMessageGetVIDStr);
    std::string pid = Field(rec, KovDeviceMessageGetPIDStr);
    std::string devpath = Field(rec, KovDeviceMessageGetDevpath);
    std::string devname = Field(rec, KovDeviceMessageGetDevname);
    std::string sub = Field(rec, KovDeviceMessageGetSub);
    std::string line;
    if (gOptions.json) {
        line = "{\"time\":" + JsonString(Now(true)) + ",\"event\":" + JsonString(event) +
               ",\"client\":" + JsonString(gOptions.name) +
               ",\"action\":" + JsonString(Field(rec, KovDeviceMessageGetAction)) +
               ",\"vid\":" + JsonString(vid) + ",\"pid\":" + JsonString(pid) +
               ",\"devpath\":" + JsonString(devpath) + ",\"devname\":" + JsonString(devname) +
               ",\"devtype\":" + JsonString(Field(rec, KovDeviceMessageGetDevtype)) +
               ",\"sub\":" + JsonString(sub) + "}\n";
    } else {
        line = "monitor " + Now(false) + " " + event + " " + TextField(vid) + ":" +
               TextField(pid) + " " + TextField(devpath) + " " + TextField(devname) + " (" +
               TextField(sub) + ")\n";
    }
    // One write per line, straight to the descriptor.
    if (!WriteAll(1, line) && !gOutputClosed.exchange(true))
        pthread_kill(gMainThread, kWakeSignal);
}

int OnInit(void *, const KovDeviceMessage *rec)
{
    Report("init", rec);
    return 0;
}

int OnUninit(void *, const KovDeviceMessage *rec)
{
    Report("uninit", rec);
    return 0;
}

// The library's lines: to standard error, each with one write.
void LogToStderr(void *, unsigned int, const char *line) { WriteAll(2, line); }

// Colour on standard error: only on a terminal, and not when NO_COLOR is set
// to anything but the empty string.
bool StderrWantsColour()
{
    const char *noColour = getenv("NO_COLOR");
    return isatty(2) && (noColour == nullptr || noColour[0] == '\0');
}

// The long option of `val`, as "--name".
std::string LongName(const struct option *options, int val)
{
    for (const struct option *o = options; o->name != nullptr; ++o) {
        if (o->val == val)
            return std::string("--") + o->name;
    }
    return std::string();
}

int Usage(const std::string &problem)
{
    Message(problem);
    WriteAll(2, "Try 'kov-device-monitor --help' for more information.\n");
    return kExitUsage;
}

// Why a registration failed, asked of the bus itself. Returns the exit status.
int ExplainFailure(int result)
{
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (c == nullptr) {
        if (address == nullptr || address[0] == '\0') {
            Message("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        } else {
            Message(std::string("the session bus at ") + address + " cannot be reached" +
                    (err.message ? std::string(": ") + err.message : std::string()));
        }
        dbus_error_free(&err);
        return kExitNoBus;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    bool owned = dbus_bus_name_has_owner(c, kDaemonName, &err);
    dbus_error_free(&err);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    std::string where = address ? std::string(" at ") + address : std::string();
    if (!owned) {
        Message(std::string("no ") + kDaemonName + " is on the session bus" + where +
                " (is kov-deviced running, or its D-Bus service installed?)");
        return kExitNoDaemon;
    }
    Message("registering '" + gOptions.name + "' failed (" + std::to_string(result) +
            "): refused by " + kDaemonName + where);
    return kExitFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    static const struct option kLong[] = {
        {"name", required_argument, nullptr, 'n'},  {"white", required_argument, nullptr, 'w'},
        {"black", required_argument, nullptr, 'b'}, {"single", no_argument, nullptr, 's'},
        {"json", no_argument, nullptr, 'j'},        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below name the option as it was written
    int opt;
    while ((opt = getopt_long(argc, argv, ":n:w:b:sjqhV", kLong, nullptr)) != -1) {
        std::string problem;
        switch (opt) {
        case 'n':
            if (optarg[0] == '\0')
                return Usage("--name needs a client name");
            gOptions.name = optarg;
            break;
        case 'w':
        case 'b':
            if (!ParseKeyList(optarg, opt == 'w' ? &gOptions.white : &gOptions.black, &problem))
                return Usage(std::string(opt == 'w' ? "--white" : "--black") + ": " + problem);
            break;
        case 's': gOptions.single = true; break;
        case 'j': gOptions.json = true; break;
        case 'q': gOptions.quiet = true; break;
        case 'h': fputs(kUsage, stdout); return kExitOk;
        case 'V':  // this program's version, and that of the library it loaded
            printf("kov-device-monitor (kovdevice) %s\nlibkovdevice %s\n", KOV_VERSION, KovVersionString());
            return kExitOk;
        case ':': {
            std::string o = argv[optind - 1];
            if (optopt == 'n' || o == "--name")
                return Usage("--name needs a client name");
            if (optopt == 'n' || optopt == 'w' || optopt == 'b' || o.rfind("--", 0) == 0)
                return Usage(o + " needs a list of VID:PID pairs");
            return Usage(o + " needs a value");
        }
        default: {
            // A valid short option never fails, so a flag's value here is
            // its long form given an argument ("--json=yes").
            std::string flag = optopt != 0 ? LongName(kLong, optopt) : std::string();
            if (!flag.empty())
                return Usage(flag + " takes no argument");
            if (optopt != 0)
                return Usage(std::string("unknown option -") + static_cast<char>(optopt));
            std::string o = argv[optind - 1];
            return Usage("unknown option " + o.substr(0, o.find('=')));
        }
        }
    }
    if (optind < argc)
        return Usage(std::string("unexpected argument '") + argv[optind] + "'");

    // The library's lines never reach standard output; with --quiet they
    // are not even formatted.
    KovLogSetHandler(LogToStderr, nullptr);
    KovLogSetColor(StderrWantsColour() ? 1 : 0);
    if (gOptions.quiet)
        KovLogSetLevel(KOV_LOG_LEVEL_NONE);

    // A closed pipe is seen as a failed write, never as a deadly signal.
    signal(SIGPIPE, SIG_IGN);
    // Block the stop signals and the wake-up before the library starts its
    // threads, so that only sigwait below receives them; stopping is what
    // they are for, even when a shell started us with SIGINT ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t waitFor;
    sigemptyset(&waitFor);
    sigaddset(&waitFor, SIGINT);
    sigaddset(&waitFor, SIGTERM);
    sigaddset(&waitFor, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &waitFor, nullptr);
    gMainThread = pthread_self();

    // Callbacks may run before this returns.
    int r = KovDeviceClientRegister(
        gOptions.name.c_str(), static_cast<int>(gOptions.white.size()),
        gOptions.white.empty() ? nullptr : gOptions.white.data(),
        static_cast<int>(gOptions.black.size()),
        gOptions.black.empty() ? nullptr : gOptions.black.data(), nullptr, OnInit, OnUninit,
        gOptions.single ? KOV_DEVICE_CLIENT_SINGLE_DEVICE : 0u);
    if (r < 0)
        return ExplainFailure(r);
    Message("registered '" + gOptions.name + "' (white list " +
            std::to_string(gOptions.white.size()) + ", black list " +
            std::to_string(gOptions.black.size()) + (gOptions.single ? ", single device" : "") +
            ")");

    // Waits for a stop signal or a closed output, then deregisters on a
    // thread of its own, so that a second signal still ends the process at
    // once while the daemon does not answer.
    std::thread deregister;
    bool stopping = false;
    auto stop = [&](const std::string &why) {
        stopping = true;
        Message(why + ": deregistering '" + gOptions.name +
                "' (a second SIGINT or SIGTERM exits at once)");
        deregister = std::thread([] {
            gDeregisterResult = KovDeviceClientDeregister(gOptions.name.c_str());
            gDeregistered = true;
            pthread_kill(gMainThread, kWakeSignal);
        });
    };
    while (true) {
        int sig = 0;
        if (sigwait(&waitFor, &sig) != 0)
            continue;
        if (sig == kWakeSignal) {
            if (gDeregistered.load())
                break;
            if (gOutputClosed.load() && !stopping)
                stop("standard output was closed");
            continue;
        }
        const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        if (!stopping) {
            stop(name);
            continue;
        }
        Message(std::string(name) + " again: exiting without waiting for the daemon");
        _exit(128 + sig);
    }
    deregister.join();
    r = gDeregisterResult.load();
    if (r < 0) {
        Message("deregistering '" + gOptions.name + "' failed (" + std::to_string(r) + ")");
        return kExitFailed;
    }
    Message("deregistered '" + gOptions.name + "'");
    return kExitOk;
}

/*
 * kov-device-monitor: registers one kovdevice client and prints a line for
 * every device the library reports, until SIGINT or SIGTERM. It uses the
 * library's public API only.
 *
 * The library writes its own log lines to standard output too; the
 * monitor's lines start with the word "monitor" (or are JSON objects with
 * --json), so they are easy to pick out.
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <string>
#include <vector>

#include "kov/device_client.h"
#include "kov/device_message.h"

namespace {

const char kUsage[] =
    "Usage: kov-device-monitor [options]\n"
    "Registers a kovdevice client with the device daemon and prints one line\n"
    "per device reported present (init) or gone (uninit). Stops on Ctrl-C.\n"
    "\n"
    "  --name NAME          client name (default: kov-device-monitor)\n"
    "  --white VID:PID,...  report only these devices (hexadecimal ids)\n"
    "  --black VID:PID,...  never report these devices\n"
    "  --single             report at most one device at a time\n"
    "  --json               print JSON objects, one a line\n"
    "  --help               show this text\n"
    "\n"
    "Lines: monitor TIME EVENT VID:PID DEVPATH DEVNAME (NAME)\n";

struct Options {
    std::string name = "kov-device-monitor";
    std::vector<unsigned int> white;
    std::vector<unsigned int> black;
    bool single = false;
    bool json = false;
};

Options gOptions;

// One hexadecimal id of one to four digits.
bool ParseId(const std::string &text, unsigned int *out) {
    if (text.empty() || text.size() > 4) return false;
    unsigned int v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<unsigned int>(d);
    }
    *out = v;
    return true;
}

// "046d:c31c,0781:5567" into VID:PID keys.
bool ParseKeyList(const std::string &text, std::vector<unsigned int> *keys, std::string *bad) {
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
        size_t colon = item.find(':');
        unsigned int vid = 0, pid = 0;
        if (colon == std::string::npos || !ParseId(item.substr(0, colon), &vid) ||
            !ParseId(item.substr(colon + 1), &pid)) {
            *bad = item;
            return false;
        }
        keys->push_back(KOV_DEVICE_KEY(vid, pid));
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

std::string Field(const KovDeviceMessage *rec, int (*get)(const void *, char *, unsigned int)) {
    char buf[1024] = {0};
    int n = get(rec, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf) : std::string();
}

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string Now(bool withDate) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    strftime(buf, sizeof buf, withDate ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
    char out[128];
    snprintf(out, sizeof out, "%s.%03ld", buf, static_cast<long>(tv.tv_usec / 1000));
    return out;
}

void Report(const char *event, const KovDeviceMessage *rec) {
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
        line = "monitor " + Now(false) + " " + event + " " + vid + ":" + pid + " " + devpath + " " +
               devname + " (" + sub + ")\n";
    }
    // One write per line: the library's threads print to the same stream.
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

int OnInit(void *, const KovDeviceMessage *rec) {
    Report("init", rec);
    return 0;
}

int OnUninit(void *, const KovDeviceMessage *rec) {
    Report("uninit", rec);
    return 0;
}

int Usage(const std::string &problem) {
    fprintf(stderr, "kov-device-monitor: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v, bad;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--name") {
            if (!value(&v) || v.empty()) return Usage("--name needs a client name");
            gOptions.name = v;
        } else if (a == "--white" || a == "--black") {
            if (!value(&v)) return Usage(a + " needs a list of VID:PID pairs");
            if (!ParseKeyList(v, a == "--white" ? &gOptions.white : &gOptions.black, &bad)) {
                return Usage("bad VID:PID '" + bad + "' in " + a + " (hexadecimal, e.g. 046d:c31c)");
            }
        } else if (a == "--single") {
            gOptions.single = true;
        } else if (a == "--json") {
            gOptions.json = true;
        } else {
            return Usage("unknown option " + a);
        }
    }

    // Block the stop signals before the library starts its threads, so that
    // only sigwait below receives them; stopping is what they are for, even
    // when a shell started us in the background with SIGINT ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    int r = KovDeviceClientRegister(
        gOptions.name.c_str(), static_cast<int>(gOptions.white.size()),
        gOptions.white.empty() ? nullptr : gOptions.white.data(),
        static_cast<int>(gOptions.black.size()),
        gOptions.black.empty() ? nullptr : gOptions.black.data(), nullptr, OnInit, OnUninit,
        gOptions.single ? KOV_DEVICE_CLIENT_SINGLE_DEVICE : 0u);
    if (r < 0) {
        fprintf(stderr,
                "kov-device-monitor: registering '%s' failed (%d): is kov-deviced running on "
                "this session bus?\n",
                gOptions.name.c_str(), r);
        return 1;
    }
    fprintf(stderr, "kov-device-monitor: registered '%s' (white list %zu, black list %zu%s)\n",
            gOptions.name.c_str(), gOptions.white.size(), gOptions.black.size(),
            gOptions.single ? ", single device" : "");

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    r = KovDeviceClientDeregister(gOptions.name.c_str());
    fflush(stdout);
    if (r < 0) {
        fprintf(stderr, "kov-device-monitor: deregistering '%s' failed (%d)\n",
                gOptions.name.c_str(), r);
        return 1;
    }
    fprintf(stderr, "kov-device-monitor: deregistered '%s'\n", gOptions.name.c_str());
    return 0;
}

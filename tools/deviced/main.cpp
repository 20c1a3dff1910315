/* kov-deviced: command line of the stand-in device-detection daemon. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "daemon.h"

namespace {

const char kUsage[] =
    "Usage: kov-deviced [options]\n"
    "Serves kov.device.detect.dest on the D-Bus session bus and sends every\n"
    "registered kovdevice client the USB devices plugged in and pulled out.\n"
    "\n"
    "Device sources (default: this machine's USB devices):\n"
    "  --sysfs DIR      read the devices present at start-up from DIR instead of\n"
    "                   /sys (kernel events are then not followed unless --netlink)\n"
    "  --netlink        follow the kernel's add and remove events (the default with /sys)\n"
    "  --no-netlink     do not follow kernel events\n"
    "  --script FILE    play a story of device events instead ('-': standard input);\n"
    "                   lines: add DEVPATH VID:PID [NAME...] | remove DEVPATH |\n"
    "                   pause MS | wait-client | # comment\n"
    "  --wait-client    start the story when the first client registers (as if\n"
    "                   it began with a wait-client line)\n"
    "\n"
    "  --quiet          no lines about registrations and events on standard error\n"
    "  --help           show this text\n";

int Usage(const char *problem, const char *arg) {
    fprintf(stderr, "kov-deviced: %s%s%s\n%s", problem, arg ? " " : "", arg ? arg : "", kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    kovd::DaemonOptions opt;
    bool sysfsGiven = false;
    int netlink = -1;  // -1: follow the default
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        auto value = [&](const char **out) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (strcmp(a, "--sysfs") == 0) {
            if (!value(&v)) return Usage("--sysfs needs a directory", nullptr);
            opt.sysfsRoot = v;
            sysfsGiven = true;
        } else if (strcmp(a, "--script") == 0) {
            if (!value(&v)) return Usage("--script needs a file (or -)", nullptr);
            opt.script = v;
        } else if (strcmp(a, "--netlink") == 0) {
            netlink = 1;
        } else if (strcmp(a, "--no-netlink") == 0) {
            netlink = 0;
        } else if (strcmp(a, "--wait-client") == 0) {
            opt.waitClient = true;
        } else if (strcmp(a, "--quiet") == 0) {
            opt.quiet = true;
        } else {
            return Usage("unknown option", a);
        }
    }
    if (opt.waitClient && opt.script.empty()) return Usage("--wait-client needs --script", nullptr);
    // A story replaces the host's devices unless a sysfs tree is asked for too.
    opt.scanSysfs = opt.script.empty() || sysfsGiven;
    bool hostEvents = opt.script.empty() && !sysfsGiven;
    opt.netlink = netlink < 0 ? hostEvents : netlink == 1;
    return kovd::RunDaemon(opt);
}

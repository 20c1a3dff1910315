// SPDX-License-Identifier: MIT
/* kov-deviced: command line of the stand-in device-detection daemon. */
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "daemon.h"
#include "sysfs.h"
#include "udev_source.h"

#ifndef KOV_DEVICED_VERSION
// Turns the command line into a DaemonOptions and hands it to RunDaemon, whose result becomes the
// exit status. The getopt loop mostly collects values, while sysfsGiven, sourceGiven and netlink
// remember what was asked for explicitly. Combinations are checked after the loop, so the order of
// the options does not matter to them, and the defaults that depend on several options are worked
// out last. Help and version return from inside the loop, before any such check.
#define KOV_DEVICED_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "Usage: kov-deviced [options]\n"
    "Serves kov.device.detect.dest on the D-Bus session bus and sends every\n"
    "registered kovdevice client the USB devices plugged in and pulled out.\n"
    "\n"
    "Device sources (default: this machine's USB devices, hubs and root hubs\n"
    "included):\n"
    "  --source=auto|udev|kernel\n"
    "                   where this machine's devices and events come from: udev\n"
    "                   (libudev: devices once udevd has finished with them, named\n"
    "                   from the hardware database when they carry no product\n"
    "                   string), the kernel's uevents and /sys, or auto (the\n"
    "                   default): udev where udevd runs (/run/udev/control\n"
    "                   exists), the kernel otherwise\n"
    "  --sysfs=DIR      read the devices present at start-up from DIR instead of\n"
    "                   /sys (kernel events are then not followed unless --netlink);\n"
    "                   DIR must hold bus/usb/devices\n"
    "  --netlink        follow this machine's add and remove events (the default\n"
    "                   with /sys)\n"
    "  --no-netlink     do not follow them\n"
    "  --script=FILE    play a story of device events instead ('-': standard input);\n"
    "                   lines: add DEVPATH VID:PID [NAME...] | remove DEVPATH |\n"
    "                   pause MS | wait-client | # comment; a story that begins\n"
    "                   with 'version 2' (as a record does) gives add FIELD=VALUE\n"
    "                   words and 'at MS' steps (man kov-deviced, STORIES)\n"
    "  --wait-client    start the story when the first client registers (as if\n"
    "                   it began with a wait-client line)\n"
    "  --record=FILE    also write what is served as a story ('-': standard output):\n"
    "                   the devices present, then every event with its time, every\n"
    "                   string of its record kept; --script=FILE plays it back\n"
    "\n"
    "  --quiet          no lines about registrations, events and the story on\n"
    "                   standard error (problems are still said)\n"
    "  -h, --help       show this text\n"
    "  -V, --version    show the version\n"
    "\n"
    "A value follows its option after '=' or as the next argument\n"
    "(--sysfs=DIR or --sysfs DIR).\n"
    "\n"
    "Answers to a register call: 0 registered; -17 the name is already registered\n"
    "by this connection; -22 a malformed call or a field too long (client name\n"
    "over 1023 bytes, names that are not D-Bus names, an object path over 1023\n"
    "bytes, over 2048 bytes of strings); -24 the connection, or its process over\n"
    "all its connections, holds 256 names; -23 1024 names are registered in all.\n"
    "A deregister answers 0, or -2 for a name that is not registered.\n"
    "\n"
    "A client that leaves a ping unanswered for 5 s while it has 512 events unread\n"
    "is no longer waited for, and is dropped past 1024 events unread.\n"
    "\n"
    "Signals: SIGTERM stops it, as does SIGHUP; so does SIGINT, unless it was\n"
    "started with SIGINT ignored (in the background of a shell). SIGUSR1 reports\n"
    "the event datagrams dropped so far.\n"
    "\n"
    "Exit status: 0 stopped by a signal; 1 no session bus, kov.device.detect.dest\n"
    "owned by another program, or the bus went away; 2 a wrong command line, a\n"
    "--sysfs DIR that is not a sysfs tree, or a story or record that cannot be\n"
    "opened.\n";

// Returns the exit status for a wrong command line, so that main can report a problem and leave
// with a single return statement.
int Usage(const std::string &problem) {
    fprintf(stderr, "kov-deviced: %s\nTry 'kov-deviced --help' for more information.\n",
            problem.c_str());
    return 2;
}

enum Option { kSysfs = 1000, kScript, kNetlink, kNoNetlink, kWaitClient, kQuiet, kSource, kRecord };

const char *NeedsWhat(int option) {
    switch (option) {
    case kSysfs: return "--sysfs needs a directory";
    case kScript: return "--script needs a file (or -)";
    case kRecord: return "--record needs a file (or -)";
    case kSource: return "--source needs auto, udev or kernel";
    default: return "an option needs a value";
    }
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"sysfs", required_argument, nullptr, kSysfs},
        {"script", required_argument, nullptr, kScript},
        {"record", required_argument, nullptr, kRecord},
        {"source", required_argument, nullptr, kSource},
        {"netlink", no_argument, nullptr, kNetlink},
        {"no-netlink", no_argument, nullptr, kNoNetlink},
        {"wait-client", no_argument, nullptr, kWaitClient},
        {"quiet", no_argument, nullptr, kQuiet},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    kovd::DaemonOptions opt;
    bool sysfsGiven = false;
    int netlink = -1;  // -1: follow the default
    bool sourceGiven = false;
    opterr = 0;        // our own messages
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, ":hV", kOptions, &index);
        if (c == -1) break;
        switch (c) {
        case 'h':
            fputs(kUsage, stdout);
            return 0;
        case 'V':
            printf("kov-deviced (kovdevice) %s\n%s\n", KOV_DEVICED_VERSION,
                   kovd::UdevBuiltIn() ? "event sources: udev (libudev), the kernel's uevents"
                                       : "event sources: the kernel's uevents only "
                                         "(built without libudev)");
            return 0;
        case kSource:
            if (strcmp(optarg, "auto") == 0) {
                opt.source = kovd::EventSource::kAuto;
            } else if (strcmp(optarg, "udev") == 0) {
                if (!kovd::UdevBuiltIn()) {
                    return Usage("--source=udev: this kov-deviced was built without libudev");
                }
                opt.source = kovd::EventSource::kUdev;
            } else if (strcmp(optarg, "kernel") == 0) {
                opt.source = kovd::EventSource::kKernel;
            } else {
                return Usage(std::string("--source '") + optarg + "': expected auto, udev or kernel");
            }
            sourceGiven = true;
            break;
        case kSysfs:
            if (optarg[0] == '\0') return Usage(NeedsWhat(c));
            opt.sysfsRoot = optarg;
            sysfsGiven = true;
            break;
        case kScript:
            if (optarg[0] == '\0') return Usage(NeedsWhat(c));
            opt.script = optarg;
            break;
        case kRecord:
            if (optarg[0] == '\0') return Usage(NeedsWhat(c));
            opt.record = optarg;
            break;
        case kNetlink:
            netlink = 1;
            break;
        case kNoNetlink:
            netlink = 0;
            break;
        case kWaitClient:
            opt.waitClient = true;
            break;
        case kQuiet:
            opt.quiet = true;
            break;
        case ':':
            return Usage(NeedsWhat(optopt));
        default: {
            // An unknown option, or a value given to one that takes none.
            std::string arg = argv[optind - 1];
            if (optopt != 0 && optopt < 256 && arg.compare(0, 2, "--") != 0) {
                arg = std::string("-") + static_cast<char>(optopt);
            }
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                for (const struct option *o = kOptions; o->name; ++o) {
                    if (arg.compare(2, eq - 2, o->name) == 0 && o->has_arg == no_argument) {
                        return Usage(arg.substr(0, eq) + " takes no value");
                    }
                }
            }
            return Usage("unknown option " + arg);
        }
        }
    }
    if (optind < argc) return Usage(std::string("unexpected argument '") + argv[optind] + "'");
    if (opt.waitClient && opt.script.empty()) return Usage("--wait-client needs --script");
    if (!opt.record.empty() && opt.record == opt.script && opt.record != "-") {
        return Usage("--record and --script name the same file");
    }
    if (sysfsGiven && opt.source == kovd::EventSource::kUdev) {
        return Usage("--source=udev reads this machine's devices: it does not go with --sysfs");
    }
    if (sourceGiven && !opt.script.empty() && !sysfsGiven && netlink != 1) {
        return Usage("--source needs this machine's devices: with --script, add --netlink");
    }
    if (sysfsGiven) {
        // udev knows only this machine's /sys.
        opt.source = kovd::EventSource::kKernel;
        opt.hostNames = false;
        std::string why;
        if (!kovd::CheckSysfsRoot(opt.sysfsRoot, &why)) {
            fprintf(stderr, "kov-deviced: %s\n", why.c_str());
            return 2;
        }
    }
    // A story replaces the host's devices unless a sysfs tree is asked for too.
    opt.scanSysfs = opt.script.empty() || sysfsGiven;
    bool hostEvents = opt.script.empty() && !sysfsGiven;
    opt.netlink = netlink < 0 ? hostEvents : netlink == 1;
    return kovd::RunDaemon(opt);
}

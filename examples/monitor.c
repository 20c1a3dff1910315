/*
 * monitor: prints the USB devices that are plugged in and pulled out.
 *
 *   monitor [-w VID:PID]... [-b VID:PID]... [-s] NAME
 *
 * Registers the client NAME with the device-detection daemon and prints one
 * line for every device reported to it:
 *
 *   monitor: init /devices/pci0000:00/.../1-1 1d6b:0002 (name)
 *   monitor: uninit /devices/pci0000:00/.../1-1 1d6b:0002 (name)
 *
 * -w accepts only the listed devices, -b rejects the listed ones (both take
 * hexadecimal vendor and product identifiers and may be repeated), -s
 * reports one device at a time. SIGINT or SIGTERM deregisters and ends.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <kov/device_client.h>
#include <kov/device_message.h>

enum { MAX_KEYS = 64 };

static volatile sig_atomic_t stopRequested;

static void onSignal(int sig)
{
    (void)sig;
    stopRequested = 1;
}

struct monitor {
    unsigned int present; /* devices reported and not yet gone */
};

/* Reads "VID:PID" in hexadecimal into a filter key. */
static int parseKey(const char *text, unsigned int *key)
{
    unsigned int vid, pid;
    char tail;
    if (sscanf(text, "%x:%x%c", &vid, &pid, &tail) != 2 || vid > 0xFFFF || pid > 0xFFFF)
        return -1;
    *key = KOV_DEVICE_KEY(vid, pid);
    return 0;
}

/* Copies a field of the record; the library stops at the buffer's end. */
static void field(int (*get)(const void *, char *, unsigned int), const KovDeviceMessage *record,
                  char *buf, unsigned int len)
{
    memset(buf, 0, len);
    if (get(record, buf, len - 1) < 0)
        buf[0] = '\0';
}

static void show(const char *what, const KovDeviceMessage *record, unsigned int present)
{
    char path[1024], vid[16], pid[16], name[256];
    field(KovDeviceMessageGetDevpath, record, path, sizeof path);
    field(KovDeviceMessageGetVIDStr, record, vid, sizeof vid);
    field(KovDeviceMessageGetPIDStr, record, pid, sizeof pid);
    field(KovDeviceMessageGetDevname, record, name, sizeof name);
    printf("monitor: %s %s %s:%s (%s), %u present\n", what, path, vid, pid, name, present);
}

/* Both callbacks run on the registration's own callback thread. */
static int onInit(void *userData, const KovDeviceMessage *record)
{
    struct monitor *m = userData;
    m->present++;
    show("init", record, m->present);
    return 0;
}

static int onUninit(void *userData, const KovDeviceMessage *record)
{
    struct monitor *m = userData;
    m->present--;
    show("uninit", record, m->present);
    return 0;
}

static void usage(const char *argv0)
{
    fprintf(stderr, "usage: %s [-w VID:PID]... [-b VID:PID]... [-s] NAME\n", argv0);
}

int main(int argc, char **argv)
{
    /* The library logs on standard output too: keep whole lines together. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    unsigned int white[MAX_KEYS], black[MAX_KEYS];
    int whiteCount = 0, blackCount = 0;
    unsigned int flags = 0;
    int opt;
    while ((opt = getopt(argc, argv, "w:b:s")) != -1) {
        switch (opt) {
        case 'w':
        case 'b':
            if ((opt == 'w' ? whiteCount : blackCount) == MAX_KEYS) {
                fprintf(stderr, "monitor: at most %d keys per list\n", MAX_KEYS);
                return 2;
            }
            if (parseKey(optarg, opt == 'w' ? &white[whiteCount] : &black[blackCount]) < 0) {
                fprintf(stderr, "monitor: not a VID:PID in hexadecimal: %s\n", optarg);
                return 2;
            }
            if (opt == 'w')
                whiteCount++;
            else
                blackCount++;
            break;
        case 's':
            flags |= KOV_DEVICE_CLIENT_SINGLE_DEVICE;
            break;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    if (optind != argc - 1) {
        usage(argv[0]);
        return 2;
    }
    const char *name = argv[optind];

    /*
     * Block the signals before the library starts its threads, so that they
     * inherit the mask and only sigsuspend below ever takes a signal.
     */
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    /* The library copies both lists; the arrays may go once this returns. */
    struct monitor m = {0};
    int r = KovDeviceClientRegister(name, whiteCount, white, blackCount, black, &m, onInit,
                                    onUninit, flags);
    if (r < 0) {
        fprintf(stderr, "monitor: cannot register %s (%d)\n", name, r);
        return 1;
    }
    printf("monitor: registered %s\n", name);

    while (!stopRequested)
        sigsuspend(&waitMask);

    /* Returns after the last uninit calls have been delivered. */
    r = KovDeviceClientDeregister(name);
    printf("monitor: deregistered %s (%d)\n", name, r);
    return r == 0 ? 0 : 1;
}

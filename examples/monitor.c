// SPDX-License-Identifier: MIT
/*
 * monitor: prints the USB devices that are plugged in and pulled out.
 *
 *   monitor [-w VID:PID[,VID:PID]...]... [-b VID:PID[,...]]... [-s] NAME
 *
 * Registers the client NAME with the device-detection daemon and prints one
 * line for every device reported to it:
 *
 *   monitor: init /devices/pci0000:00/.../1-1 1d6b:0002 (name)
 *   monitor: uninit /devices/pci0000:00/.../1-1 1d6b:0002 (name)
 *
 * -w accepts only the listed devices, -b rejects the listed ones (both take
 * hexadecimal vendor and product identifiers of one to four digits, as
 * kov-device-monitor does, and may be repeated), -s reports one device at a
 * time. SIGINT or SIGTERM deregisters and ends.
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

/*
 * Reads one to four hexadecimal digits ending at `end` into *id: nothing
 * else, no blanks, no 0x prefix, no sign.
 */
static int parseId(const char *text, const char *end, unsigned int *id)
{
    unsigned int v = 0;
    if (end == text || end - text > 4)
        return -1;
    for (; text < end; text++) {
        char c = *text;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        v = v * 16 + (unsigned int)d;
    }
    *id = v;
    return 0;
}

/*
 * Reads "VID:PID[,VID:PID]..." (hexadecimal, as kov-device-monitor takes
 * it) into keys[*count...], at most `max` keys in all. Returns 0, or -1 after
 * printing which item is wrong (an empty item included).
 */
static int parseKeys(const char *text, unsigned int *keys, int *count, int max)
{
    const char *item = text;
    for (int index = 1;; index++) {
        const char *end = strchr(item, ',');
        const char *colon;
        unsigned int vid, pid;
        if (end == NULL)
            end = item + strlen(item);
        if (end == item) {
            fprintf(stderr, "monitor: item %d of '%s' is empty\n", index, text);
            return -1;
        }
        colon = memchr(item, ':', (size_t)(end - item));
        if (colon == NULL || parseId(item, colon, &vid) < 0 || parseId(colon + 1, end, &pid) < 0) {
            fprintf(stderr, "monitor: bad VID:PID '%.*s' (hexadecimal, e.g. 046d:c31c)\n",
                    (int)(end - item), item);
            return -1;
        }
        if (*count == max) {
            fprintf(stderr, "monitor: at most %d keys per list\n", max);
            return -1;
        }
        keys[(*count)++] = KOV_DEVICE_KEY(vid, pid);
        if (*end == '\0')
            return 0;
        item = end + 1;
    }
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
    fprintf(stderr, "usage: %s [-w VID:PID[,VID:PID]...]... [-b VID:PID[,...]]... [-s] NAME\n",
            argv0);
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
            if (parseKeys(optarg, white, &whiteCount, MAX_KEYS) < 0)
                return 2;
            break;
        case 'b':
            if (parseKeys(optarg, black, &blackCount, MAX_KEYS) < 0)
                return 2;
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

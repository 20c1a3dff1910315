// SPDX-License-Identifier: MIT
/*
 * A plugin host's use of the library: dlopen libkovdevice.so, register a
 * client, wait for the init of the device the daemon enumerates, deregister,
 * dlclose, and again, as often as asked. The library's listener thread lives
 * as long as the process, so the library must stay mapped once loaded: after
 * every dlclose it must still be loaded (dlopen with RTLD_NOLOAD finds it)
 * and still be in the process's memory map. Exits 0 when every cycle did
 * its part, 1 otherwise, and never tears the bus down behind the library's
 * back (it ends with _exit while its bus still runs).
 *
 *   dlopen_cycle LIBRARY CYCLES
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kov/device_client.h"

typedef int (*RegisterFn)(const char *, int, const unsigned int *, int, const unsigned int *,
                          void *, KovDeviceClientInitCallback, KovDeviceClientUnInitCallback,
                          unsigned int);
typedef int (*DeregisterFn)(const char *);

static volatile int inits;

static int OnInit(void *user, const KovDeviceMessage *record)
{
    (void)user;
    (void)record;
    __atomic_add_fetch(&inits, 1, __ATOMIC_SEQ_CST);
    return 0;
}

static int OnUninit(void *user, const KovDeviceMessage *record)
{
    (void)user;
    (void)record;
    return 0;
}

/* Polls (2 ms steps, 60 s at most) until `count` inits have been seen. */
static int WaitForInits(int count)
{
    const struct timespec step = {0, 2000000};
    for (int i = 0; i < 30000; i++) {
        if (__atomic_load_n(&inits, __ATOMIC_SEQ_CST) >= count)
            return 1;
        nanosleep(&step, NULL);
    }
    return 0;
}

/* 1 when a mapping of the file `path` is in /proc/self/maps. */
static int Mapped(const char *path)
{
    char real[4096];
    char line[8192];
    int found = 0;
    FILE *maps;
    if (realpath(path, real) == NULL)
        return 0;
    maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        char *name = strchr(line, '/');
        if (name != NULL) {
            name[strcspn(name, "\n")] = '\0';
            found = strcmp(name, real) == 0;
        }
    }
    fclose(maps);
    return found;
}

static void Fail(const char *what, int cycle)
{
    printf("dlopen_cycle: cycle %d: %s\n", cycle, what);
    fflush(stdout);
    _exit(1);
}

int main(int argc, char **argv)
{
    const char *lib;
    int cycles;
    if (argc != 3) {
        fprintf(stderr, "usage: dlopen_cycle LIBRARY CYCLES\n");
        return 2;
    }
    lib = argv[1];
    cycles = atoi(argv[2]);
    for (int cycle = 1; cycle <= cycles; cycle++) {
        void *handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
        RegisterFn reg;
        DeregisterFn dereg;
        int r;
        if (handle == NULL)
            Fail(dlerror(), cycle);
        reg = (RegisterFn)(size_t)dlsym(handle, "KovDeviceClientRegister");
        dereg = (DeregisterFn)(size_t)dlsym(handle, "KovDeviceClientDeregister");
        if (reg == NULL || dereg == NULL)
            Fail("the library has no KovDeviceClientRegister or KovDeviceClientDeregister", cycle);
        r = reg("plugin", 0, NULL, 0, NULL, NULL, OnInit, OnUninit, 0);
        if (r < 0)
            Fail("register failed", cycle);
        if (!WaitForInits(cycle))
            Fail("no init of the enumerated device", cycle);
        if (dereg("plugin") != 0)
            Fail("deregister failed", cycle);
        if (dlclose(handle) != 0)
            Fail(dlerror(), cycle);
        /* The listener thread still runs: its code must stay where it is. */
        handle = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
        if (handle == NULL)
            Fail("the library was unloaded by dlclose", cycle);
        dlclose(handle);
        if (!Mapped(lib))
            Fail("the library is no longer mapped after dlclose", cycle);
    }
    printf("dlopen_cycle: %d cycles, %d inits, the library stayed mapped\n", cycles, inits);
    fflush(stdout);
    _exit(0);
}

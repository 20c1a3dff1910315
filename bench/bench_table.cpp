// SPDX-License-Identifier: MIT
// The callback thread's device table: cost of one device event (entry
// built from the record, merged into the table, reported by a pass) with
// 10, 500 and 5,000 other devices present. The cost must not grow with the
// devices present.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "device/client/client_internal.h"
#include "kov/device_client.h"
#include "kov/device_message.h"
#include "kov/message_queue.h"

namespace {

int Quiet(void *, const KovDeviceMessage *)
{
    return 0;
}

KovDeviceMessage *Make(const char *action, const std::string &path)
{
    return KovDeviceMessageCreate("dev", "usb_device", path.c_str(), action, nullptr, "1d6b", "0002",
                                  "usb");
}

// A table holding `present` reported devices, as a long-running
// registration would after enumerating them.
struct Fixture {
    KovDeviceClientRegisterRecord reg;
    KovDeviceClientTable table;

    explicit Fixture(long present)
    {
        memset(&reg, 0, sizeof reg);
        strcpy(reg.name, "bench");
        reg.callbacks = {nullptr, Quiet, Quiet};
        KovDeviceClientTableInit(&table);
        for (long i = 0; i < present; i++) {
            std::string path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(i);
            KovDeviceClientTableHandleEvent(&reg, &table, KovDeviceClientCreate(Make("add", path)));
        }
        KovDeviceClientTableDispatch(&reg, &table);
    }
    ~Fixture() { KovDeviceClientTableTeardown(&reg, &table); }
};

// One plug and one unplug of a further device, each merged and reported
// (init, then uninit): the per-event work of the callback thread, the
// record copy the hand-off makes included.
void BM_TablePlugUnplug(benchmark::State &state)
{
    // Logging goes to stdout; keep it out of the figures.
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    Fixture f(state.range(0));
    KovDeviceMessage *add = Make("add", "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1");
    KovDeviceMessage *remove = Make("remove", "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1");
    for (auto _ : state) {
        KovDeviceClientTableHandleEvent(&f.reg, &f.table,
                                        KovDeviceClientCreate(KovDeviceMessageObjectCopy(add)));
        KovDeviceClientTableDispatch(&f.reg, &f.table);
        KovDeviceClientTableHandleEvent(&f.reg, &f.table,
                                        KovDeviceClientCreate(KovDeviceMessageObjectCopy(remove)));
        KovDeviceClientTableDispatch(&f.reg, &f.table);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    KovDeviceMessageDestroy(add);
    KovDeviceMessageDestroy(remove);
    fclose(stdout);
    stdout = saved;
}
BENCHMARK(BM_TablePlugUnplug)->Arg(10)->Arg(500)->Arg(5000);

// Building an entry from a record alone (fields read once, path copied).
void BM_EntryCreate(benchmark::State &state)
{
    KovDeviceMessage *add = Make("add", "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1");
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    for (auto _ : state) {
        KovDeviceClientEntry *e = KovDeviceClientCreate(KovDeviceMessageObjectCopy(add));
        benchmark::DoNotOptimize(e);
        KovDeviceClientRelease(e);
    }
    fclose(stdout);
    stdout = saved;
    KovDeviceMessageDestroy(add);
}
BENCHMARK(BM_EntryCreate);

// A repeated add of a present device (a lookup that finds it, no pass).
void BM_TableLookupHit(benchmark::State &state)
{
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    Fixture f(state.range(0));
    std::string path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(state.range(0) / 2);
    KovDeviceMessage *add = Make("add", path);
    KovDeviceClientEntry *probe = KovDeviceClientCreate(KovDeviceMessageObjectCopy(add));
    for (auto _ : state)
        benchmark::DoNotOptimize(KovDeviceClientTableFind(&f.table, probe));
    KovDeviceClientRelease(probe);
    KovDeviceMessageDestroy(add);
    fclose(stdout);
    stdout = saved;
}
BENCHMARK(BM_TableLookupHit)->Arg(10)->Arg(500)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();

// SPDX-License-Identifier: MIT
/*
 * A C99 application of kovdevice: it includes the one public header and
 * calls a few of the library's pure functions through the shared library.
 * Exits 0 when every answer is right, after printing the loaded library's
 * version on its last line.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kov/kov.h>

#if !defined(KOV_VERSION_NUMBER) || KOV_VERSION_NUMBER < KOV_VERSION_ENCODE(1, 1, 0)
#error "kov/version.h must give a KOV_VERSION_NUMBER usable in #if"
#endif

static int failures;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                          \
        }                                                                        \
    } while (0)

int main(void)
{
    uint32_t keys[] = {3, 0xFFFFFFFFu, 1, 2};
    char text[] = "  ab c \t\n";
    char *copy;
    char *trimmed;
    KovDeviceMessage *record;
    char action[8];
    unsigned int vid = 0;

    /* The headers' version and the loaded library's. */
    CHECK(KOV_VERSION_NUMBER == ((KOV_VERSION_MAJOR << 16) | (KOV_VERSION_MINOR << 8) | KOV_VERSION_PATCH));
    CHECK(KOV_VERSION_NUMBER >= KOV_VERSION_ENCODE(1, 1, 0));
    CHECK(KovVersionNumber() == KOV_VERSION_NUMBER);
    CHECK(KovVersionString() != NULL && strcmp(KovVersionString(), KOV_VERSION_STRING) == 0);

    CHECK(hashcode("abc") == 96354u);
    CHECK(hashcode("\xff") == 255u);
    CHECK(hashcode(NULL) == 0u);

    CHECK(KovQuickyUnsignalSort(4, keys) == 0);
    CHECK(keys[0] == 1 && keys[1] == 2 && keys[2] == 3 && keys[3] == 0xFFFFFFFFu);
    CHECK(KovUnsignalSearch(0xFFFFFFFFu, keys, 4) == 1);
    CHECK(KovUnsignalSearch(4, keys, 4) == 0);

    trimmed = strim(text);
    CHECK(trimmed == text + 2 && strcmp(trimmed, "ab c") == 0);

    copy = KovStrdup("hello");
    CHECK(copy != NULL && strcmp(copy, "hello") == 0);
    free(copy);

    record = KovDeviceMessageCreate("sdb", "usb_device", "/devices/usb1/1-1", "add",
                                    NULL, "1d6b", "0002", NULL);
    CHECK(record != NULL);
    if (record != NULL) {
        CHECK(KovDeviceMessageGetTotal(record) > KOV_DEVICE_MESSAGE_HEADER_SIZE);
        CHECK(KovDeviceMessageGetAction(record, action, sizeof action) == 4 &&
              strcmp(action, "add") == 0);
        CHECK(KovDeviceMessageGetVID(record, &vid) == 1 && vid == 0x1d6bu);
        CHECK(KovDeviceScanIsActionAdd(record) == 1);
        CHECK(KovDeviceMessageDestroy(record) == 0);
    }

    /* The exported list head is empty wherever the dynamic linker put it: a
     * copy relocation may move it into the program, and its self-pointing
     * initialiser must follow it there. */
    CHECK(RegisterClientList.next == &RegisterClientList);
    CHECK(RegisterClientList.prev == &RegisterClientList);

    if (failures != 0)
        return 1;
    printf("consumer: all checks passed; kovdevice %s\n", KovVersionString());
    return 0;
}

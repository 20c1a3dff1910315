// SPDX-License-Identifier: MIT
/*
 * An application that defines its own function of an exported library name,
 * hashcode. Its own calls get its own definition; the library's calls must
 * keep the library's (records are hashed by device path inside the library).
 * Exits 0 when both hold.
 */
#include <stdint.h>
#include <stdio.h>

#include <kov/kov.h>

uint32_t hashcode(const char *s)
{
    (void)s;
    return 42u;
}

int main(void)
{
    uint32_t hash = 0;
    KovDeviceMessage *record = KovDeviceMessageCreate("sdb", "usb_device", "abc", "add", NULL,
                                                      "1d6b", "0002", NULL);
    if (record == NULL || KovDeviceMessageGetHashcode(record, &hash) != 0) {
        fprintf(stderr, "interpose: no record\n");
        return 1;
    }
    KovDeviceMessageDestroy(record);
    if (hashcode("abc") != 42u) {
        fprintf(stderr, "interpose: the application's own hashcode was not called\n");
        return 1;
    }
    /* 96354 is the library's hash of "abc". */
    if (hash != 96354u) {
        fprintf(stderr, "interpose: the library hashed the record with the application's "
                        "hashcode: %u\n", (unsigned)hash);
        return 1;
    }
    printf("interpose: the library keeps its own hashcode\n");
    return 0;
}

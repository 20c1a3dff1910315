# SPDX-License-Identifier: MIT
# The story that scripts/demo has kov-deviced play to kov-device-monitor,
# which runs with --black dead:beef. Lines: add DEVPATH VID:PID [NAME...],
# remove DEVPATH, pause MS, wait-client.

# A keyboard is plugged in before anyone asks ...
add /devices/demo/usb1/1-1 046d:c31c USB Keyboard
# ... so the monitor learns of it when it registers ("enumerate").
wait-client
pause 500

# A flash drive is plugged in.
add /devices/demo/usb1/1-2 0781:5567 Flash Drive
pause 500

# A device on the monitor's black list: the library rejects it.
add /devices/demo/usb1/1-3 dead:beef Blocked Gadget
pause 500

# A loose contact: plugged and pulled at once. When both events are queued
# before the callback thread looks, the library merges them to their net
# effect, nothing; otherwise it reports an init followed by its uninit.
add /devices/demo/usb1/1-4 1234:5678 Loose Cable
remove /devices/demo/usb1/1-4
pause 500

# The flash drive and the blocked device are pulled out.
remove /devices/demo/usb1/1-2
remove /devices/demo/usb1/1-3
pause 1000

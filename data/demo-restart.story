# SPDX-License-Identifier: MIT
# The story that scripts/demo --restart has the first kov-deviced play to
# kov-device-monitor (--black dead:beef). Three devices are plugged in before
# anyone asks; the monitor learns of them when it registers. The demo then
# kills this daemon and starts another, which plays demo-restarted.story.
add /devices/demo/usb1/1-1 046d:c31c USB Keyboard
add /devices/demo/usb1/1-2 0781:5567 Flash Drive
add /devices/demo/usb1/1-3 dead:beef Blocked Gadget
wait-client

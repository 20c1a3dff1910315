# SPDX-License-Identifier: MIT
# The story of the kov-deviced that scripts/demo --restart starts after it
# killed the first one. While no daemon ran, the flash drive was pulled out
# and a network adapter plugged in; the keyboard and the black-listed gadget
# stayed. The monitor's library registers with this daemon by itself, which
# reports its devices then: the monitor must end up with its picture.
add /devices/demo/usb1/1-1 046d:c31c USB Keyboard
add /devices/demo/usb1/1-3 dead:beef Blocked Gadget
add /devices/demo/usb1/1-5 0bda:8153 USB Ethernet
wait-client

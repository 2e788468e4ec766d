# SPDX-License-Identifier: MIT
"""qel-teleop: drive the car by hand, from a gamepad (evdev) or a phone's
browser (aiohttp), writing the "A B" lines that qel-send reads.

The mapping (:mod:`.mapping`) and the timing (:mod:`.drive`) are pure; the
gamepad (:mod:`.gamepad`) and the page (:mod:`.web`) feed them. Run it as
``qel-teleop`` or ``python3 -m qel_driver.teleop``.
"""

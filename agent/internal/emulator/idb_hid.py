"""The quenlor agent's iOS touch relay.

Usage: quenlor-idb-hid.py UDID IDB_COMPANION

Reads touch lines from standard input and sends them to the booted simulator
UDID as HID events through idb: "D x y" (finger down), "M x y" (moved),
"U x y" (lifted) and "T x y" (a tap), x and y in points from the top-left
corner; other lines are skipped. A down and an up without a move between are
one tap where the finger lifted. A drag is a chain of short swipes, each from
the previous point to the newest; moves that come faster than the simulator
takes them collapse into the newest. The relay ends with its input, once what
it has read is sent.
"""

import asyncio
import logging
import math
import sys
import time

from idb.common.types import HIDDirection, HIDPress, HIDSwipe, HIDTouch, Point
from idb.grpc.management import ClientManager

SHORTEST_SEGMENT = 0.016
LONGEST_SEGMENT = 0.12


class Gesture:
    """What the reader has seen and the emitter has not sent yet."""

    def __init__(self):
        self.last = None
        self.target = None
        self.tap = None
        self.moved = False
        self.done = False
        self.wake = asyncio.Event()


def parse(line):
    fields = line.split()
    if len(fields) != 3:
        return None
    try:
        x, y = float(fields[1]), float(fields[2])
    except ValueError:
        return None
    if not (math.isfinite(x) and math.isfinite(y)):
        return None
    return fields[0], (x, y)


async def read_touches(gesture):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        try:
            line = await reader.readline()
        except ValueError:
            continue  # a line longer than the reader's limit
        if not line:
            break
        touch = parse(line)
        if touch is None:
            continue
        kind, point = touch
        if kind == b"D":
            gesture.last = point
            gesture.target = None
            gesture.moved = False
        elif kind == b"M":
            gesture.target = point
            gesture.moved = True
            gesture.wake.set()
        elif kind == b"U":
            if gesture.moved:
                gesture.target = point
            else:
                gesture.tap = point
            gesture.wake.set()
        elif kind == b"T":
            gesture.tap = point
            gesture.wake.set()
    gesture.done = True
    gesture.wake.set()


def at(point):
    return Point(x=point[0], y=point[1])


async def hid_events(gesture):
    previous = time.monotonic()
    while True:
        await gesture.wake.wait()
        gesture.wake.clear()
        while True:
            if gesture.tap is not None:
                point, gesture.tap = gesture.tap, None
                yield HIDPress(action=HIDTouch(point=at(point)), direction=HIDDirection.DOWN)
                yield HIDPress(action=HIDTouch(point=at(point)), direction=HIDDirection.UP)
                previous = time.monotonic()
            elif gesture.target is not None and gesture.last is not None and gesture.target != gesture.last:
                start, end = gesture.last, gesture.target
                gesture.target, gesture.last = None, end
                duration = min(max(time.monotonic() - previous, SHORTEST_SEGMENT), LONGEST_SEGMENT)
                yield HIDSwipe(start=at(start), end=at(end), delta=None, duration=duration)
                previous = time.monotonic()
            else:
                break
        if gesture.done:
            return


async def relay(udid, companion):
    gesture = Gesture()
    reader = asyncio.ensure_future(read_touches(gesture))
    try:
        manager = ClientManager(companion_path=companion, logger=logging.getLogger("quenlor-idb-hid"))
        async with manager.from_udid(udid=udid) as client:
            await client.hid(hid_events(gesture))
    finally:
        reader.cancel()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: quenlor-idb-hid.py UDID IDB_COMPANION")
    asyncio.run(relay(sys.argv[1], sys.argv[2]))


if __name__ == "__main__":
    main()

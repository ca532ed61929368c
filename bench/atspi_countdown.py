"""How an outside AT-SPI client fares during a countdown against the idle
program: a query's round trip (the Exposure Control footer's name, asked
afresh) and a click's repaint (a real pointer press on the main window's Quit
button, timed until the button's pixels on the X screen show it pressed;
the pointer leaves before it is released, so nothing quits).
Goal: the median and the worst of each during the countdown within 2x of
the idle program's. Wall time. Run inside scripts/a11y-session:

    atspi_countdown.py VELKOR_BINARY
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "a11y"))
from atspi_follow import (Atspi, act, find, footer_of, name_of, open_exposure, pump,  # noqa: E402
                          velkor_session, wait_exposure_end, wait_for, window)
from Xlib import X, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

EXPOSURE_S = 30
QUERIES = 60
CLICKS = 20
GOAL = 2.0
COUNTING = "Exposure time remaining"


def query_round_trips(footer):
    out = []
    for _ in range(QUERIES):
        footer.clear_cache()
        t = time.perf_counter()
        footer.get_name()
        out.append(time.perf_counter() - t)
        pump(0.03)
    return out


def click_repaints(x_display, button):
    """Presses the button; the time until its pixels on screen change."""
    root = x_display.screen().root
    e = Atspi.Component.get_extents(button, Atspi.CoordType.SCREEN)

    def pixels():
        return root.get_image(e.x, e.y, e.width, e.height, X.ZPixmap, 0xFFFFFFFF).data

    out = []
    for _ in range(CLICKS):
        xtest.fake_input(x_display, X.MotionNotify, x=e.x + e.width // 2, y=e.y + e.height // 2)
        x_display.sync()
        pump(0.1)
        before = pixels()
        t = time.perf_counter()
        xtest.fake_input(x_display, X.ButtonPress, 1)
        x_display.sync()
        while pixels() == before:
            if time.perf_counter() - t > 10:
                raise AssertionError("the button never repainted")
        out.append(time.perf_counter() - t)
        # Released away from the button: no click.
        xtest.fake_input(x_display, X.MotionNotify, x=1270, y=1010)
        xtest.fake_input(x_display, X.ButtonRelease, 1)
        x_display.sync()
        pump(0.1)
    return out


def move_window(x_display, title, x, y):
    """Places a top-level window (there is no window manager to ask)."""
    for w in x_display.screen().root.query_tree().children:
        if w.get_wm_name() == title:
            w.configure(x=x, y=y)
            x_display.sync()
            return
    raise AssertionError(f"no X window {title!r}")


def line(what, idle, busy):
    mi, wi = statistics.median(idle) * 1e3, max(idle) * 1e3
    mb, wb = statistics.median(busy) * 1e3, max(busy) * 1e3
    ok = mb <= GOAL * mi and wb <= GOAL * wi
    print(f"{what:<22} idle median {mi:7.2f} ms worst {wi:7.2f} ms | countdown median {mb:7.2f} ms "
          f"worst {wb:7.2f} ms | ratio median {mb / mi:4.2f}x worst {wb / wi:4.2f}x "
          f"(goal {GOAL:.0f}x) {'met' if ok else 'MISSED'}")
    return ok


def main():
    x_display = display.Display()
    with velkor_session(sys.argv[1], EXPOSURE_S) as (app, log):
        expose, start = open_exposure(app)
        # The main window uncovered: there is no window manager to raise it.
        move_window(x_display, "Exposure Control", 600, 0)
        move_window(x_display, "IR Array Setup", 600, 500)
        quit = find(window(app, "TAVIK v. 1.0  3/19/97"), "Quit", "push button")
        footer = footer_of(expose)
        pump(0.5)
        idle_q, idle_c = query_round_trips(footer), click_repaints(x_display, quit)
        act(start, "Press")
        wait_for("the countdown", lambda: (name_of(footer) or "").startswith(COUNTING))
        busy_q, busy_c = query_round_trips(footer), click_repaints(x_display, quit)
        if not (name_of(footer) or "").startswith(COUNTING):
            raise AssertionError("the countdown ended before the measurements did")
        ok = line("AT-SPI query", idle_q, busy_q)
        ok = line("click to repaint", idle_c, busy_c) and ok
        wait_exposure_end(log)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""How an outside AT-SPI client fares during a countdown against the idle
program: a query's round trip (the Exposure Control footer's name, asked
afresh) and a click's repaint (a real pointer press on the main window's Quit
button, timed until the button's pixels on the X screen show it pressed;
the pointer leaves before it is released, so nothing quits).
Goal: the median and the worst of each during the countdown within 2x of
the idle program's. Then the end of the exposure, the read-out, the save
(with its fsyncs) and the display on ximtool: queries asked back to back
from the last seconds of the countdown until the log says the sequence is
complete; goal: none waits more than 50 ms beyond the idle program's worst.
The array's temperature is read every second throughout. Wall time. Run
inside scripts/a11y-session:

    atspi_countdown.py VELKOR_BINARY
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "a11y"))
from atspi_follow import (Atspi, act, find, footer_of, log_text, name_of,  # noqa: E402
                          open_exposure, pump, velkor_session, wait_exposure_end, wait_for,
                          window)
from Xlib import X, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

EXPOSURE_S = 30
QUERIES = 60
CLICKS = 20
GOAL = 2.0
END_GOAL_MS = 50.0
COUNTING = "Exposure time remaining"
ENDED = ("Exposure sequence complete.", "Exposure sequence failed.")
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")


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


def end_round_trips(footer, log):
    """Queries back to back until the log says the sequence ended."""
    out = []
    while not any(t in log_text(log) for t in ENDED):
        footer.clear_cache()
        t = time.perf_counter()
        footer.get_name()
        out.append(time.perf_counter() - t)
        pump(0.005)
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


def end_line(idle, end):
    wi = max(idle) * 1e3
    me, we = statistics.median(end) * 1e3, max(end) * 1e3
    ok = we <= wi + END_GOAL_MS
    print(f"{'end of the exposure':<22} idle worst {wi:7.2f} ms | read-out, save, display median "
          f"{me:7.2f} ms worst {we:7.2f} ms over {len(end)} queries (goal worst <= idle + "
          f"{END_GOAL_MS:.0f} ms) {'met' if ok else 'MISSED'}")
    return ok


def main():
    x_display = display.Display()
    server = tempfile.mkdtemp(prefix="velkor-bench-srv.")
    try:
        subprocess.run([os.path.join(SCRIPTS, "display-server"), "start", "ximtool", server],
                       check=True)
        home = os.path.join(server, "home")
        return measure(x_display, dict(INDEV=home + "/.imt1i", OUTDEV=home + "/.imt1o"))
    finally:
        subprocess.run([os.path.join(SCRIPTS, "display-server"), "stop", server])
        subprocess.run(["rm", "-rf", server])


def measure(x_display, display_env):
    # The array's temperature read every second, between the countdown's
    # own polls: a screen reader must not notice it.
    with velkor_session(sys.argv[1], EXPOSURE_S, save=True, display_env=display_env,
                        poll_temperature_s=1) as (app, log):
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
        # The last seconds of the countdown, then its end.
        wait_for("the last seconds", lambda: remaining(footer) <= 3, EXPOSURE_S + 10)
        end_q = end_round_trips(footer, log)
        ok = line("AT-SPI query", idle_q, busy_q)
        ok = line("click to repaint", idle_c, busy_c) and ok
        ok = end_line(idle_q, end_q) and ok
        wait_exposure_end(log)
    return 0 if ok else 1


def remaining(footer):
    """The seconds the footer counts down to, or 0 once it no longer does."""
    text = name_of(footer) or ""
    if not text.startswith(COUNTING):
        return 0
    try:
        return float(text.split(":", 1)[1])
    except ValueError:
        return 0


if __name__ == "__main__":
    sys.exit(main())

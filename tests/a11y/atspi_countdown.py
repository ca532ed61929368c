"""Follows an exposure from outside, as a screen reader would: during a
20 s countdown at simulator speed 1 the Exposure Control footer is read
every 200 ms, nine answers in ten must come within 200 ms and none
late by a wait of several seconds, and the remaining
seconds must go down; the footer's new texts and the progress bar's new
values must reach a listening client as events; the countdown is
announced (a notification shown) at most once every 10 s and at its end.
The FITS Header Editor cannot apply an edit while the exposure runs: its
Apply is insensitive then and sensitive again afterwards.

Run inside scripts/a11y-session:  atspi_countdown.py VELKOR_BINARY
"""
import re
import sys
import time

from atspi_follow import (Atspi, GLib, act, check, failures, find, footer_of, has_state, name_of,
                          open_exposure, progress_bar, pump, velkor_session, wait_exposure_end,
                          window)

EXPOSURE_S = 20
READ_EVERY_S = 0.2
# The longest a screen reader may wait for one answer, measured at the client.
ANSWER_S = 0.2
# A loaded machine holds up a few answers. A wait that does not let events
# through holds up every answer it spans: nearly all of them if it is the
# 1 s between polls, or one by its whole length (the last 4 s, the read-out).
ON_TIME = 0.9
LONGEST_S = 3.0
REMAINING = re.compile(r"Exposure time remaining \(secs\): (\d+)")
EVENTS = ("object:property-change:accessible-value", "object:value-changed",
          "object:property-change:accessible-name", "object:state-changed:showing")
# Real time between two announcements may fall a poll's jitter short of 10 s.
ANNOUNCE_EVERY_S = 9.5


def sensitive(acc):
    acc.clear_cache()  # asked afresh, not remembered
    return has_state(acc, Atspi.StateType.SENSITIVE)


def follow(app, log):
    act(find(app, "FITS...", "push button"), "Press")
    apply = find(window(app, "FITS Header Editor"), "Apply", "push button")
    apply_before = sensitive(apply)
    expose, start = open_exposure(app)
    footer = footer_of(expose)
    bar = progress_bar(expose)

    heard = []  # (event type, source, its name when heard)
    announced = []  # (when, what) of each notification shown

    def on_event(e):
        if e.type == EVENTS[3]:
            if e.detail1 and e.source.get_role_name() == "notification":
                announced.append((time.monotonic(), name_of(e.source) or ""))
            return
        heard.append((e.type, e.source, name_of(e.source) or ""))

    listener = Atspi.EventListener.new(on_event)
    for kind in EVENTS:
        listener.register(kind)

    act(start, "Press")
    apply_during = None
    reads = []  # (seconds the answer took, footer text)
    deadline = time.monotonic() + EXPOSURE_S + 30
    while time.monotonic() < deadline:
        # A fresh question each time: what the client remembers is no answer.
        footer.clear_cache()
        asked = time.monotonic()
        text = footer.get_name()
        reads.append((time.monotonic() - asked, text))
        if not text and any(t for _, t in reads):
            break  # the exposure has ended and cleared the footer
        if apply_during is None and REMAINING.fullmatch(text or ""):
            apply_during = sensitive(apply)
        pump(max(0.0, asked + READ_EVERY_S - time.monotonic()))
    wait_exposure_end(log)
    pump(0.5)  # events still on their way
    apply_after = sensitive(apply)
    for kind in EVENTS:
        listener.deregister(kind)

    check("the FITS editor's Apply is insensitive during the exposure only",
          (apply_before, apply_during, apply_after) == (True, False, True),
          f"before {apply_before}, during {apply_during}, after {apply_after}")

    worst = max(s for s, _ in reads)
    print(f"      {len(reads)} footer reads, worst answer {worst * 1000:.1f} ms")
    late = [(f"{s * 1000:.0f} ms", t) for s, t in reads if s > ANSWER_S]
    check(f"nine footer reads in ten during the exposure answered within "
          f"{ANSWER_S * 1000:.0f} ms", len(late) <= (1 - ON_TIME) * len(reads),
          f"{len(late)} of {len(reads)} late: {late[:5]}")
    check(f"no footer read waited {LONGEST_S:.0f} s", worst < LONGEST_S, f"{worst:.1f} s")

    seconds = [int(m.group(1)) for _, t in reads if (m := REMAINING.fullmatch(t))]
    check("the footer read shows the countdown", len(set(seconds)) >= EXPOSURE_S // 2,
          f"remaining seconds read: {seconds}")
    check("the remaining seconds go down",
          seconds and seconds == sorted(seconds, reverse=True) and seconds[0] > seconds[-1],
          seconds)

    values = [s for k, s, _ in heard if k != EVENTS[2] and s == bar]
    check("the progress bar's value changes reach the client",
          len(values) >= EXPOSURE_S // 2, f"{len(values)} value events")
    named = {n for k, s, n in heard if k == EVENTS[2] and s == footer}
    check("the footer's new texts reach the client as name changes",
          sum(1 for n in named if REMAINING.fullmatch(n)) >= EXPOSURE_S // 2, sorted(named))

    counted = [(t, n) for t, n in announced if REMAINING.fullmatch(n)]
    gaps = [b[0] - a[0] for a, b in zip(counted, counted[1:])]
    check("the countdown is announced, at most once every 10 s",
          2 <= len(counted) <= EXPOSURE_S // 10 + 1 and all(g >= ANNOUNCE_EVERY_S for g in gaps),
          f"{[n for _, n in announced]}, gaps {[round(g, 2) for g in gaps]}")
    check("its end is announced", announced and announced[-1][1] == "Reading out CCD...",
          [n for _, n in announced])


def main():
    try:
        with velkor_session(sys.argv[1], EXPOSURE_S) as (app, log):
            follow(app, log)
    except (AssertionError, GLib.Error) as e:
        check("following the exposure", False, str(e))
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""The Script window from outside, as a screen reader's user drives it:
"Script..." on the main window pressed by its accessible action (what
Enter or Space on it does; the keys themselves are tried in the offscreen
test, which has a focus to give them), the window's controls found by
their names and able to take the focus, a short script loaded through the
shared file chooser and started, and its progress line read through
AT-SPI as it moves from frame to frame to the end.

Run inside scripts/a11y-session:  atspi_script.py VELKOR_BINARY
"""
import os
import shutil
import sys
import tempfile
import time

from atspi_windows import (Atspi, act, check, check_window, failures, find, has_state, name_of,
                           role_of, start_program, stop_program, the_app, wait_for, walk, window)
from gi.repository import GLib

RUN_S = 120
SMALL_SETUP = ("velkor.setup.doResetTiming:\ttrue\n"
               "velkor.setup.doTimingBoard:\ttrue\n"
               "velkor.setup.timingSetting:\tLDA\n"
               "velkor.setup.timingLDA:\t1\n"
               "velkor.setup.doCameraOn:\ttrue\n"
               "velkor.setup.doDimensions:\ttrue\n"
               "velkor.setup.ncols:\t64\n"
               "velkor.setup.nrows:\t64\n")
SCRIPT = ("setup small.setup\n"
          "dir frames\n"
          "name S0001\n"
          "expose 1 count=3\n"
          "echo done\n")
NAMES = ("Load script, action", "Start script, action", "Pause script, action",
         "Abort script, action")


def progress_line(script):
    for acc in walk(script):
        if acc.get_description() == "script progress":
            return acc
    raise AssertionError("the Script window has no progress line")


def load(app, script, path):
    act(find(script, "Load script, action", "push button"), "Press")
    chooser = window(app, "Load Script")
    field = next((a for a in walk(chooser)
                  if role_of(a) == "text" and (name_of(a) or "").startswith("File name")), None)
    if field is None:
        raise AssertionError("the chooser has no file name field")
    Atspi.EditableText.set_text_contents(field, path)
    act(find(chooser, "Load", "push button"), "Press")
    wait_for("the chooser to close", lambda: not has_state(chooser, Atspi.StateType.SHOWING))


def drive(app, home):
    main = window(app, "TAVIK v. 1.0  3/19/97")
    act(find(main, "Script...", "push button"), "Press")
    script = window(app, "Script")
    check_window("Script", script)
    for name in NAMES:
        button = find(script, name, "push button")
        check(f"{name!r} can take the focus (Tab reaches it)",
              has_state(button, Atspi.StateType.FOCUSABLE))
    check("the script's lines are a list", role_of(find(script, "Script lines")) in
          ("list", "list box", "table"), role_of(find(script, "Script lines")))
    line = progress_line(script)
    load(app, script, os.path.join(home, "short.vks"))
    wait_for("the check's verdict", lambda: (name_of(line) or "").startswith("Checked: 3 frames"))

    start = find(script, "Start script, action", "push button")
    wait_for("Start to be active", lambda: has_state(start, Atspi.StateType.ENABLED))
    act(start, "Press")
    heard = []
    deadline = time.monotonic() + RUN_S
    while time.monotonic() < deadline:
        line.clear_cache()  # asked afresh
        text = name_of(line) or ""
        if not heard or heard[-1] != text:
            heard.append(text)
        if "complete" in text or "failed" in text or "Aborted" in text:
            break
        time.sleep(0.05)
    frames = {t for t in heard if ", frame " in t}
    check("the progress line is read as it changes, frame by frame", len(frames) >= 2, heard)
    check("the progress line says how the run ended",
          heard and heard[-1] == "Script short.vks complete: 3 frames saved.", heard)
    lines = find(script, "Script lines")
    selected = [name_of(lines.get_child_at_index(i)) or "" for i in range(lines.get_child_count())
                if has_state(lines.get_child_at_index(i), Atspi.StateType.SELECTED)]
    check("the current line is the selected row", selected and selected[-1].strip().startswith("5"),
          selected)
    check("the frames are written", sorted(os.listdir(os.path.join(home, "frames")))
          == ["S0001", "S0002", "S0003"])


def main():
    velkor = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="velkor-a11y-script.")
    with open(os.path.join(home, "small.setup"), "w") as f:
        f.write(SMALL_SETUP)
    with open(os.path.join(home, "short.vks"), "w") as f:
        f.write(SCRIPT)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               QT_QPA_PLATFORM="xcb", VELKOR_SIM_SPEED="1")
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    proc = start_program([velkor, "-s"], env, home)
    try:
        Atspi.init()
        drive(the_app(proc), home)
    except (AssertionError, GLib.Error) as e:
        check("driving the Script window", False, str(e))
    finally:
        stop_program(proc)
        shutil.rmtree(home, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

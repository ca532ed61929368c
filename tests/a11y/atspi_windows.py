"""Drives velkor over AT-SPI, as a screen reader or a test harness would,
and checks what such a client depends on: roles, footers that read as
their text, choices that answer their accessible action, and an Abort
Command that can be pressed while the controller is slow to reply. (The
Properties window sits behind the Setup button's menu, which Qt keeps out
of reach of actions; tests/shell checks its names in the process.)

Run inside scripts/a11y-session:  atspi_windows.py VELKOR_BINARY
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Every reply takes this long (controller ms): Abort must get through first.
SLOW_MS = 3000
# Generous bounds for a shared machine; none of them is what is measured.
FIND_S = 60
ABORTED = "Returned value:  fffffffe"

failures = []


def check(what, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + what + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def walk(acc):
    """The object and everything below it (objects that vanish are skipped)."""
    out = [acc]
    try:
        n = acc.get_child_count()
    except gi.repository.GLib.Error:
        return out
    for i in range(n):
        try:
            c = acc.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if c is not None:
            out.extend(walk(c))
    return out


def name_of(acc):
    try:
        return acc.get_name()
    except gi.repository.GLib.Error:
        return None


def role_of(acc):
    try:
        return acc.get_role_name()
    except gi.repository.GLib.Error:
        return None


def find(root, name, role=None, timeout=FIND_S):
    deadline = time.monotonic() + timeout
    while True:
        for acc in walk(root):
            if name_of(acc) == name and (role is None or role_of(acc) == role):
                return acc
        if time.monotonic() > deadline:
            raise AssertionError(f"no {role or 'object'} named {name!r}")
        time.sleep(0.1)


def wait_for(what, cond, timeout=FIND_S):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def actions(acc):
    return [Atspi.Action.get_action_name(acc, i) for i in range(Atspi.Action.get_n_actions(acc))]


def act(acc, *wanted):
    """Runs the first of the wanted actions that the object offers."""
    names = actions(acc)
    for w in wanted:
        if w in names:
            Atspi.Action.do_action(acc, names.index(w))
            return
    raise AssertionError(f"{name_of(acc)!r} offers {names}, none of {wanted}")


def has_state(acc, state):
    return acc.get_state_set().contains(state)


def the_app(proc):
    desktop = Atspi.get_desktop(0)
    deadline = time.monotonic() + FIND_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"velkor ended with status {proc.returncode}")
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            if a is not None and a.get_process_id() == proc.pid:
                return a
        time.sleep(0.2)
    raise AssertionError("velkor never appeared on the accessibility bus")


def footer_of(window):
    for acc in walk(window):
        if acc.get_description() == "footer":
            return acc
    raise AssertionError(f"{name_of(window)!r} has no footer")


def dsp_command_window(app):
    act(find(app, "DSP...", "push button"), "Press")
    dsp = find(app, "DSP Command")

    roles = {n: role_of(find(dsp, n)) for n in ("SBUS", "Manual", "P", "Y", "LDA", "CSR")}
    check("Board and Memory Space items are radio buttons",
          all(roles[n] == "radio button" for n in ("SBUS", "Manual", "P", "Y")), roles)
    check("command items, which may have none chosen, are check boxes",
          roles["LDA"] == roles["CSR"] == "check box", roles)

    # Choosing by accessible action reaches the window's rules: the boot
    # commands open up for the utility board.
    act(find(dsp, "Utility", "radio button"), "Toggle", "Press")
    pon = find(dsp, "PON")
    wait_for("the utility commands", lambda: has_state(pon, Atspi.StateType.SHOWING))
    check("choosing Utility by its action applies the board's rules",
          has_state(find(dsp, "LDA"), Atspi.StateType.ENABLED))
    act(pon, "Toggle", "Press")
    send = find(dsp, "Send Command", "push button")
    wait_for("Send Command to be active", lambda: has_state(send, Atspi.StateType.ENABLED))

    # Everything the wait needs is found before it: each call answered
    # during the wait costs a turn of the program's event dispatch.
    footer = footer_of(dsp)
    before = name_of(footer)
    abort = find(dsp, "Abort Command", "push button")
    act(send, "Press")
    sent = time.monotonic()
    wait_for("Abort Command to show", lambda: has_state(abort, Atspi.StateType.SHOWING))
    # During the slow reply: the client is answered and the press lands.
    act(abort, "Press")
    wait_for("the footer to change", lambda: name_of(footer) != before, timeout=SLOW_MS / 1000 + FIND_S)
    shown = name_of(footer)
    check("Abort Command pressed by its action during a slow reply ends the wait",
          shown == ABORTED, f"footer {shown!r} {time.monotonic() - sent:.1f} s after Send")
    check("the footer keeps its description and reads as its text",
          footer.get_description() == "footer" and shown != "footer")
    wait_for("Send Command to return", lambda: has_state(send, Atspi.StateType.SHOWING))


def message_log(app):
    """The log reads as text: whole, and line by line as a reader moves."""
    log = find(app, "messages")
    check("the message log is a read-only text",
          has_state(log, Atspi.StateType.READ_ONLY) and not has_state(log, Atspi.StateType.EDITABLE),
          role_of(log))
    text = Atspi.Text.get_text(log, 0, Atspi.Text.get_character_count(log))
    check("the message log reads as its text", text.startswith("Welcome to TAVIK\n"), text[:80])
    line = Atspi.Text.get_text_at_offset(log, 3, Atspi.TextBoundaryType.LINE_START)
    check("a reader moving by line gets the line", line.content == "Welcome to TAVIK\n",
          repr(line.content))


def main():
    velkor = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="velkor-a11y-home.")
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="xcb",
               VELKOR_SIM_FAULTS=f"slow={SLOW_MS}")
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)  # as a user's session has it
    proc = subprocess.Popen([velkor, "-s"], env=env, cwd=home,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        Atspi.init()
        app = the_app(proc)
        check("main window footer reads as its text", footer_of(app).get_description() == "footer")
        for step in (message_log, dsp_command_window):
            try:
                step(app)
            except (AssertionError, gi.repository.GLib.Error) as e:
                check(step.__name__, False, str(e))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        subprocess.run(["rm", "-rf", home], check=False)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

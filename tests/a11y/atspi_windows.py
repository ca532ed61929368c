"""Drives velkor over AT-SPI, as a screen reader or a test harness would,
and checks what such a client depends on: roles, footers that read as
their text, choices that answer their accessible action, an Abort Command
that can be pressed while the controller is slow to reply, and names a
screen reader can speak: every window, opened as a user would, names its
controls by what a sighted user reads, never by a program identifier.

Run inside scripts/a11y-session:  atspi_windows.py VELKOR_BINARY
"""
import os
import re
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


def start_program(args, env, cwd):
    """Starts a program the test ends with stop_program(). What it writes
    goes to a file, never to a pipe nobody reads, which would stop it once
    full; output_of() gives it back."""
    output = tempfile.TemporaryFile()
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdout=output, stderr=subprocess.STDOUT)
    proc.output = output
    return proc


def output_of(proc):
    """What a program started by start_program() has written so far."""
    proc.output.seek(0)
    return proc.output.read().decode(errors="replace")


def stop_program(proc):
    """Ends a program the test started, by its process: TERM, then KILL
    after 20 s."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def the_app(proc):
    desktop = Atspi.get_desktop(0)
    deadline = time.monotonic() + FIND_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(
                f"velkor ended with status {proc.returncode}:\n{output_of(proc)[-4000:]}")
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


# What a program identifier looks like, as a whole name of one token (a name
# with a blank in it is words, as a label is):
#   - words joined by underscores: reset_select, DO_SAVE, keyword_value3;
#   - camelCase, starting lower case with a capital inside: lookInCombo;
#   - a lower-case word run into a number: keyword3, group14.
# The program's own labels are capitalised words, FITS keywords in capitals
# ("SIMPLE:", "BITPIX:"), numbers or signs, none of these shapes. A control
# named by a single lower-case word ("messages") is an identifier too: no
# label on screen reads so. A label's name is its text, so that last rule
# spares labels ("tests" beside the long-test count). Items of lists and
# tables (file names in the chooser) are data, not names, and are spared.
IDENTIFIER = re.compile(r"""
      [A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+
    | [a-z]+[0-9]*(?:[A-Z][a-z0-9]*)+
    | [a-z]+[0-9]+
""", re.X)
LOWER_WORD = re.compile(r"[a-z]{2,}")
DATA_ROLES = {"list item", "table cell", "tree item", "row header", "column header"}
TEXT_ROLES = {"label", "static", "heading", "paragraph"}


def identifier_like(name, role):
    if not name or any(c.isspace() for c in name) or role in DATA_ROLES:
        return False
    if IDENTIFIER.fullmatch(name):
        return True
    return role not in TEXT_ROLES and LOWER_WORD.fullmatch(name) is not None


# The rule itself, on names from this program and its toolkit.
RULE_CASES = [
    ("reset_select", "check box", True),
    ("timing_browse_button", "push button", True),
    ("keyword_value3", "text", True),
    ("DO_SAVE", "check box", True),
    ("lookInCombo", "combo box", True),
    ("keyword3", "text", True),
    ("messages", "text", True),
    ("Reset Controller", "check box", False),
    ("Choose .lod file", "push button", False),
    ("New exposure time (secs)", "text", False),
    ("SIMPLE:", "filler", False),
    ("NAXIS1:", "text", False),
    ("PON", "check box", False),
    ("16", "list item", False),
    ("tests", "label", False),
    ("run_0005.fits", "list item", False),
    ("Writing: /data/run_3/TEST0005", "label", False),
]


def identifier_rule(app):
    wrong = [(n, r) for n, r, flagged in RULE_CASES if identifier_like(n, r) != flagged]
    check("the identifier rule sorts names from labels and from code", not wrong, wrong)


def identifier_names(root):
    """(role, name) of every object below root whose name looks like code."""
    return sorted({(role_of(a), name_of(a)) for a in walk(root)
                   if identifier_like(name_of(a), role_of(a))})


def check_names(what, root):
    bad = identifier_names(root)
    check(f"{what}: no control named by an identifier", not bad, bad)


# What a screen reader announces on its own: a label's text is read with the
# control it names, and items of lists are data.
SPOKEN_WITH_OTHERS = TEXT_ROLES | DATA_ROLES | {"frame", "dialog", "window"}


def as_heard(name):
    """A name as it sounds: neither case nor a closing colon is spoken."""
    name = name.strip().lower()
    while name.endswith(":"):
        name = name[:-1].strip()
    return name


def shared_names(root):
    """Names that two or more controls below root sound alike by."""
    seen = {}
    for a in walk(root):
        name = name_of(a)
        if name and role_of(a) not in SPOKEN_WITH_OTHERS:
            seen.setdefault(as_heard(name), []).append((role_of(a), name))
    return sorted(v for v in seen.values() if len(v) > 1)


def check_window(what, root):
    """A window's names: none looks like code, no two controls share one."""
    check_names(what, root)
    shared = shared_names(root)
    check(f"{what}: no two controls share a name", not shared, shared)


def window(app, title, timeout=FIND_S):
    """A shown top-level window of the program, by its title."""
    deadline = time.monotonic() + timeout
    while True:
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            if w is not None and name_of(w) == title and has_state(w, Atspi.StateType.SHOWING):
                return w
        if time.monotonic() > deadline:
            raise AssertionError(f"no window {title!r}")
        time.sleep(0.1)


def menu_item(root, button_name, item_name, what):
    """Opens a menu button's menu by its action, checks the menu's names and
    chooses an item by its action (which closes the menu, as a click does)."""
    button = find(root, button_name)
    act(button, "ShowMenu", "Press")
    wait_for(f"the menu of {button_name!r}", lambda: button.get_child_count() > 0)
    menu = button.get_child_at_index(0)
    check_names(f"{what} menu", menu)
    act(find(menu, item_name, "menu item"), "Press")
    wait_for(f"the menu of {button_name!r} to close", lambda: button.get_child_count() == 0)


def close_chooser(chooser):
    act(find(chooser, "Cancel", "push button"), "Press")
    wait_for("the chooser to close", lambda: not has_state(chooser, Atspi.StateType.SHOWING))


def every_window_named(app):
    """Opens every window as a user would, through actions, and reads the
    names a screen reader would speak in each."""
    main = window(app, "TAVIK v. 1.0  3/19/97")
    check_window("main window", main)
    log = find(main, "Message log")
    check("the message log is named by what it is", role_of(log) == "text", role_of(log))

    menu_item(main, "Setup", "Configure IR Array ...", "Setup")
    setup = window(app, "IR Array Setup")
    check_window("IR Array Setup", setup)
    for box in ("Reset Controller", "Hardware Test", "Timing Board", "Camera On", "Dimensions"):
        check(f"the {box} box is named by its label", find(setup, box, "check box") is not None)
    # Choosing a long test shows its window.
    act(find(setup, "Long", "radio button"), "Toggle", "Press")
    check_window("Long Test", window(app, "Long Test"))
    menu_item(setup, "File", "Load IR Array Setup...", "IR Array Setup File")
    chooser = window(app, "Load Setup")
    check_names("file chooser", chooser)
    close_chooser(chooser)
    # The arrow beside "File:" is named by what it does, and opens its menu
    # by its action like any menu button.
    menu_item(setup, "Choose .lod file", "Load Timing Board File...", "Choose .lod file")
    close_chooser(window(app, "Timing Board Download Filename"))

    menu_item(main, "Setup", "Properties...", "Setup")
    check_window("IR Array Properties", window(app, "IR Array Properties"))
    menu_item(main, "Setup", "About TAVIK...", "Setup")
    check_window("About IR Array", window(app, "About IR Array"))

    act(find(main, "Expose...", "push button"), "Press")
    expose = window(app, "Exposure Control")
    check_window("Exposure Control", expose)
    check("Auto Increment is named by its label",
          find(expose, "Auto Increment", "check box") is not None)
    check("an action button is named apart from the check box of its text",
          find(expose, "Readout IRA, action", "push button") is not None
          and find(expose, "Readout IRA", "check box") is not None)

    act(find(main, "FITS...", "push button"), "Press")
    fits = window(app, "FITS Header Editor")
    check_window("FITS Header Editor", fits)
    check("a choice shown as a menu is named by its label, not its current item",
          find(fits, "BITPIX:", "combo box") is not None)
    check("a user keyword's field is named by its column and row",
          find(fits, "Keyword 3 name", "text") is not None)
    menu_item(fits, "File", "Load FITS Header...", "FITS Header Editor File")
    close_chooser(window(app, "Load FITS Header"))

    act(find(main, "DSP...", "push button"), "Press")
    check_window("DSP Command", window(app, "DSP Command"))

    # The simulated camera's temperature: the line is read as its text.
    wait_for("the temperature line shows a reading",
             lambda: any(name_of(a).startswith("Array: ") and name_of(a).endswith(" K, in limits")
                         for a in walk(main)))
    act(find(main, "Temperature...", "push button"), "Press")
    temperature = window(app, "Array Temperature")
    check_window("Array Temperature", temperature)
    for field in ("Set point (K)", "Low limit (K)", "High limit (K)", "Ramp (K per minute)"):
        check(f"the {field} field is named by its label",
              find(temperature, field, "text") is not None)

    # The notice Quit raises, answered "No".
    act(find(main, "Quit", "push button"), "Press")
    notice = find(app, "Really Quit?").get_parent()
    while notice is not None and role_of(notice) not in ("alert", "dialog"):
        notice = notice.get_parent()
    check_names("the Really Quit? notice", notice)
    act(find(notice, "No", "push button"), "Press")
    wait_for("the notice to close", lambda: not has_state(notice, Atspi.StateType.SHOWING))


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
    log = find(app, "Message log")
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
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               QT_QPA_PLATFORM="xcb",
               VELKOR_SIM_FAULTS=f"slow={SLOW_MS}")
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)  # as a user's session has it
    proc = start_program([velkor, "-s"], env, home)
    try:
        Atspi.init()
        app = the_app(proc)
        check("main window footer reads as its text", footer_of(app).get_description() == "footer")
        for step in (identifier_rule, message_log, every_window_named, dsp_command_window):
            try:
                step(app)
            except (AssertionError, gi.repository.GLib.Error) as e:
                check(step.__name__, False, str(e))
    finally:
        stop_program(proc)
        subprocess.run(["rm", "-rf", home], check=False)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""One night in miniature with an installed velkor, driven as an observer
would: the Setup menu by the mouse and keyboard (xdotool), buttons and the
message log over AT-SPI. Run by scripts/smoke-installed inside
scripts/a11y-session, from a folder outside the source tree.

    smoke-installed-gui.py VELKOR HOME IMAGE_FILE

HOME holds the .velkorrc to start with (the installed sample setup and the
exposure settings); IMAGE_FILE is where the exposure's FITS file must
appear. INDEV and OUTDEV in the environment name the display server's
pipes. Ends with status 0 when the setup, the exposure and its display
completed and Quit ended the program with status 1; what the display
server shows is checked by the caller.
"""
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The AT-SPI client helpers the program's own accessibility tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "a11y"))
from atspi_windows import (FIND_S, find, name_of, output_of, start_program,  # noqa: E402
                           stop_program, the_app, wait_for)

# A generous bound for a shared machine; it is not what is checked.
RUN_S = 180


def press(acc):
    names = [Atspi.Action.get_action_name(acc, i) for i in range(Atspi.Action.get_n_actions(acc))]
    if "Press" not in names:
        raise AssertionError(f"{name_of(acc)!r} cannot be pressed: {names}")
    Atspi.Action.do_action(acc, names.index("Press"))


def enabled(acc):
    return acc.get_state_set().contains(Atspi.StateType.ENABLED)


def log_text(log):
    return Atspi.Text.get_text(log, 0, Atspi.Text.get_character_count(log))


def wait_log(log, done, failed, timeout):
    """Waits until the log shows `done` (True) or `failed` (False)."""
    result = []

    def ended():
        text = log_text(log)
        if done in text:
            result.append(True)
        elif failed in text:
            result.append(False)
        return bool(result)

    wait_for(f"{done!r} in the log", ended, timeout)
    return result[0]


def open_setup_form(app):
    """Setup, then its first item, "Configure IR Array ...", as a person
    would: a click on the button and the keyboard in the menu it opens."""
    button = find(app, "Setup", "push button")
    wait_for("Setup to be active", lambda: enabled(button))
    e = Atspi.Component.get_extents(button, Atspi.CoordType.SCREEN)
    subprocess.run(["xdotool", "mousemove", str(e.x + e.width // 2), str(e.y + e.height // 2),
                    "click", "1"], check=True)
    time.sleep(0.5)  # the menu opens on the click
    subprocess.run(["xdotool", "key", "--delay", "150", "Down", "Return"], check=True)
    return find(app, "IR Array Setup")


def main():
    velkor, home, image = sys.argv[1:4]
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="xcb", VELKOR_SIM_SPEED="10")
    proc = start_program([velkor, "-s"], env, home)
    try:
        Atspi.init()
        app = the_app(proc)
        log = find(app, "Message log")

        form = open_setup_form(app)
        press(find(form, "Apply", "push button"))
        # The setup ends with "Setup complete." or with a line naming the
        # steps not done; each step must have said it did its part.
        wait_for("the setup to end",
                 lambda: any(t in log_text(log) for t in ("Setup complete.", "Setup failed",
                                                          "Setup aborted")), RUN_S)
        text = log_text(log)
        for step in ("Timing Board configured.", "Camera on complete.", "Dimensions set."):
            if step not in text or "can not be" in text:
                raise AssertionError("the setup failed:\n" + text)
        print("ok    setup from the installed sim-1024.setup")

        expose = find(app, "Expose...", "push button")
        wait_for("Expose... to be active", lambda: enabled(expose))
        press(expose)
        window = find(app, "Exposure Control")
        start = find(window, "EXPOSE", "push button")
        wait_for("EXPOSE to be active", lambda: enabled(start))
        press(start)
        if not wait_log(log, "Exposure sequence complete.", "Exposure sequence failed.", RUN_S):
            raise AssertionError("the exposure failed:\n" + log_text(log))
        size = os.path.getsize(image)
        if size < 2880 + 1024 * 1024 * 2:
            raise AssertionError(f"{image} holds {size} bytes, not a 1024 x 1024 image")
        print("ok    one exposure saved and sent to the display server")

        press(find(app, "Quit", "push button"))
        press(find(app, "Yes", "push button"))
        status = proc.wait(timeout=FIND_S)
        if status != 1:
            raise AssertionError(f"Quit ended velkor with status {status}, not 1")
        print("ok    Quit, Yes: velkor ended with status 1")
        return 0
    except (AssertionError, gi.repository.GLib.Error, OSError, subprocess.SubprocessError) as e:
        print(f"FAIL  {e}")
        return 1
    finally:
        stop_program(proc)
        out = output_of(proc)
        if out.strip():
            print("velkor said:\n" + out.rstrip())


if __name__ == "__main__":
    sys.exit(main())

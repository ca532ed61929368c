"""What the outside clients that follow an exposure share (the countdown
test and its benchmark): velkor -s started on a private HOME whose
.velkorrc loads the sample 1024 x 1024 setup and asks for an exposure of
a given length that is neither displayed nor saved, the setup run by its
Apply button, and Exposure Control opened, all through AT-SPI actions.
"""
import contextlib
import os
import shutil
import tempfile
import time

from atspi_windows import (Atspi, act, check, failures, find, footer_of, has_state,  # noqa: F401
                           menu_item, name_of, role_of, start_program, stop_program, the_app, wait_for, walk,
                           window)
from gi.repository import GLib

SHARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share")
RUN_S = 120


def pump(seconds):
    """Lets events reach the client's listeners for this long."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while True:
        while context.iteration(False):
            pass
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.005))


@contextlib.contextmanager
def velkor_session(velkor, exposure_s, save=False, display_env=None, poll_temperature_s=None):
    """velkor -s at simulator speed 1, set up; yields its application and log.
    With `save` the image is written in the session's folder; with
    `display_env` (INDEV and OUTDEV of a display server) it is shown; with
    `poll_temperature_s` the array's temperature is read that often."""
    home = tempfile.mkdtemp(prefix="velkor-follow.")
    with open(os.path.join(SHARE, "sim-1024.setup")) as f:
        rc = f.read()
    settings = dict(exposureTime=int(exposure_s * 1000), imageDirectory=home,
                    imageFilename="FOLLOW0001", doReadoutCCD="true",
                    doSaveImage="true" if save else "false",
                    doDisplayImage="true" if display_env else "false", doDualImage="false",
                    doBeep="false",
                    doAutoIncrement="false")
    rc += "".join(f"velkor.expctl.{k}:\t{v}\n" for k, v in settings.items())
    if poll_temperature_s is not None:
        rc += f"velkor.temperature.pollSeconds:\t{poll_temperature_s}\n"
    with open(os.path.join(home, ".velkorrc"), "w") as f:
        f.write(rc)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               QT_QPA_PLATFORM="xcb", VELKOR_SIM_SPEED="1", **(display_env or {}))
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    proc = start_program([os.path.abspath(velkor), "-s"], env, home)
    try:
        Atspi.init()
        app = the_app(proc)
        log = find(app, "Message log")
        menu_item(app, "Setup", "Configure IR Array ...", "Setup")
        act(find(window(app, "IR Array Setup"), "Apply", "push button"), "Press")
        wait_for("the setup to end", lambda: "Setup complete." in log_text(log), RUN_S)
        if "can not be" in log_text(log):
            raise AssertionError("the setup failed:\n" + log_text(log))
        yield app, log
    finally:
        stop_program(proc)
        shutil.rmtree(home, ignore_errors=True)


def log_text(log):
    return Atspi.Text.get_text(log, 0, Atspi.Text.get_character_count(log))


def open_exposure(app):
    """Exposure Control, with its EXPOSE button ready to press."""
    act(find(app, "Expose...", "push button"), "Press")
    expose = window(app, "Exposure Control")
    start = find(expose, "EXPOSE", "push button")
    wait_for("EXPOSE to be active", lambda: has_state(start, Atspi.StateType.ENABLED))
    return expose, start


def progress_bar(expose):
    return next(a for a in walk(expose) if role_of(a) == "progress bar")


def wait_exposure_end(log):
    wait_for("the exposure to end", lambda: "Exposure sequence complete." in log_text(log)
             or "Exposure sequence failed." in log_text(log), RUN_S)
    if "Exposure sequence complete." not in log_text(log):
        raise AssertionError("the exposure failed:\n" + log_text(log))

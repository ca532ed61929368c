"""KStars/Ekos takes sequences with the camera, as an observer would, with
nothing applied to the camera by hand.

remote (the default): three lights over a remote profile.

The test's own indiserver (a free port, a local socket of its own) runs
indi_velkor_ccd on the simulated controller; its saved configuration names
the controller and the setup. KStars runs on a virtual X display of its
own, with a private HOME and XDG directories, on the private session bus
this script runs under (dbus-run-session with tests/indi/session-bus.conf,
which starts no services on demand). Ekos is given one profile, a
remote one pointing at the test's server, and is driven over its D-Bus
interfaces: start the profile, load a sequence file, start it. The three
FITS files Ekos saves must pass fitsverify.

local: a Local profile with the simulator's entry ("Velkor CCD
Simulator") from the build's driver catalog, which KStars reads from a
folder of the test's own: Ekos starts indiserver and the driver itself, on
a free port, with an empty INDI configuration but for the shutter switch
(VELKOR_SHUTTER) an observer turns on once. KStars's list of cameras with a
shutter is seeded as answering its question once would
([DarkLibrary] shutterfulCCDs in kstarsrc). Two lights and a dark must run
to the end with no dialog; the wire trace shows the shutter open (OSH)
before each light and closed (CSH) before the dark, and the dark is dark;
Ekos shows the simulated array's temperature.

A local profile makes KStars stop an indiserver it did not start on its
port with `pkill indiserver`, which would end every INDI server on the
machine: the profile's port is a free one, the profile table holds only
the test's profile, and pkill/killall on KStars's PATH only log and fail.

coadds: the remote profile with VELKOR_COADDS at 4 (set on the server with
indi_setprop before the sequence), the controller on the driver's clock,
and KStars's FITS viewer and summary preview off (KStars 3.6 crashes
loading a 32-bit integer frame for display).
Ekos takes two lights of 2 s: CCD_EXPOSURE is the total, so both arrive
with no time-out and no retry (the wire trace holds 2 x 4 exposure
starts), Ekos's log says it asked for 2 s, and each file Ekos saves reads
in astropy as a 32-bit sum with EXPTIME 2.0, ITIME 0.5 and NCOADDS 4.

Usage: ekos_sequence.py BUILD_DIR [remote|local|coadds]. Exit 77 (skipped)
when KStars, Xvfb or a session bus is missing.
"""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

SKIP = 77
DEVICE = "Velkor CCD"
PROFILE = "Velkor remote"
COLUMNS, ROWS = 512, 512
FRAMES = 3
# The coadds run: two lights of 2 s, each four coadds of 0.5 s.
COADDS, COADD_FRAMES, COADD_SECONDS = 4, 2, 2

SIM_DEVICE = "Velkor CCD Simulator"
LOCAL_PROFILE = "Velkor local"
# The simulator's setup at connect: the setup's defaults.
SIM_COLUMNS, SIM_ROWS = 1024, 1024
# Controller seconds per frame: the sky alone gives 1000 ADU in 20 s.
DARK_SECONDS = 20
# The simulated array rests near 77 K.
REST_C = 77.0 - 273.15


def log(text):
    print(text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, limit, step=0.25):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {limit} s waiting for {what}")


class Processes:
    """What the test starts, stopped by process id, newest first."""

    def __init__(self):
        self.started = []

    def start(self, name, args, **kwargs):
        p = subprocess.Popen(args, **kwargs)
        self.started.append((name, p))
        return p

    def stop_all(self):
        for name, p in reversed(self.started):
            if p.poll() is not None:
                continue
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                log(f"{name} (pid {p.pid}) did not end on SIGTERM: killed")
                p.kill()
                p.wait()
        # What KStars left behind on this session (helpers it spawned): the
        # processes that carry this session's private bus address.
        for pid in session_processes():
            log(f"stopping pid {pid}, left by KStars")
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
        time.sleep(1)
        for pid in session_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def session_processes():
    """Processes other than this script whose environment holds this
    session's bus address: only this test's session can have started them."""
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "").encode()
    if not address:
        return []
    mine = {os.getpid(), os.getppid()}
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if b"DBUS_SESSION_BUS_ADDRESS=" + address in env:
            found.append(int(entry))
    return found


class Bus:
    """Calls on KStars over the session bus (Gio)."""

    def __init__(self):
        from gi.repository import Gio, GLib  # noqa: PLC0415

        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, path, interface, method, signature=None, *args, timeout=30):
        params = self.GLib.Variant(signature, args) if signature else None
        reply = self.bus.call_sync("org.kde.kstars", path, interface, method, params, None,
                                   self.Gio.DBusCallFlags.NONE, timeout * 1000, None)
        return reply.unpack() if reply is not None else ()

    def get(self, path, interface, prop):
        return self.call(path, "org.freedesktop.DBus.Properties", "Get", "(ss)", interface,
                         prop)[0]

    def has_kstars(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   self.GLib.Variant("(s)", ("org.kde.kstars",)), None,
                                   self.Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def try_call(self, *args, **kwargs):
        try:
            return self.call(*args, **kwargs)
        except self.GLib.Error:
            return None


def driver_config(controller, columns, rows):
    """The configuration the driver saved on an earlier night: the
    controller's name and the setup applied then."""
    return f"""<INDIDriver>
<newTextVector device='{DEVICE}' name='VELKOR_CONTROLLER'>
  <oneText name='DEVICE'>
      {controller}
  </oneText>
</newTextVector>
<newNumberVector device='{DEVICE}' name='VELKOR_SETUP_VALUES'>
  <oneNumber name='APPLICATION'>
      1
  </oneNumber>
  <oneNumber name='COLUMNS'>
      {columns}
  </oneNumber>
  <oneNumber name='ROWS'>
      {rows}
  </oneNumber>
</newNumberVector>
</INDIDriver>
"""


def sequence_file(directory, seconds, count, jobs=None, size=None):
    """An Ekos sequence queue (format 2.4, as KStars 3.6 writes it): jobs of
    (frame type, count), by default one of light frames, sent to the client
    and saved in `directory`."""
    columns, rows = size or (COLUMNS, ROWS)
    body = "".join(sequence_job(directory, seconds, kind, n, columns, rows)
                   for kind, n in (jobs or [("Light", count)]))
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<SequenceQueue version='2.4'>
<GuideDeviation enabled='false'>2</GuideDeviation>
<GuideStartDeviation enabled='false'>2</GuideStartDeviation>
<Autofocus enabled='false'>0</Autofocus>
<RefocusOnTemperatureDelta enabled='false'>1</RefocusOnTemperatureDelta>
<RefocusEveryN enabled='false'>60</RefocusEveryN>
<RefocusOnMeridianFlip enabled='false'/>
{body}</SequenceQueue>
"""


def sequence_job(directory, seconds, kind, count, columns, rows):
    return f"""<Job>
<Exposure>{seconds}</Exposure>
<Format>FITS</Format>
<Encoding>FITS</Encoding>
<Binning><X>1</X><Y>1</Y></Binning>
<Frame><X>0</X><Y>0</Y><W>{columns}</W><H>{rows}</H></Frame>
<Temperature force='false'>0</Temperature>
<Filter>--</Filter>
<Type>{kind}</Type>
<Prefix><RawPrefix>velkor</RawPrefix><FilterEnabled>0</FilterEnabled><ExpEnabled>0</ExpEnabled><TimeStampEnabled>0</TimeStampEnabled></Prefix>
<Count>{count}</Count>
<Delay>0</Delay>
<FITSDirectory>{directory}</FITSDirectory>
<UploadMode>0</UploadMode>
<Calibration><FlatSource><Type>Manual</Type></FlatSource><FlatDuration><Type>Manual</Type></FlatDuration><PreMountPark>False</PreMountPark><PreDomePark>False</PreDomePark></Calibration>
</Job>
"""


def only_the_remote_profile(userdb, port):
    """Leaves one Ekos profile: remote, on the test's server."""
    db = sqlite3.connect(userdb, timeout=10)
    with db:
        db.execute("DELETE FROM driver")
        db.execute("DELETE FROM profile")
        db.execute(
            "INSERT INTO profile (name, host, port, autoconnect, indihub, portselector) "
            "VALUES (?, '127.0.0.1', ?, 1, 0, 0)", (PROFILE, port))
        (profile_id,) = db.execute("SELECT id FROM profile WHERE name = ?", (PROFILE,)).fetchone()
        db.execute("INSERT INTO driver (label, role, profile) VALUES (?, 'CCD', ?)",
                   (DEVICE, profile_id))
        rows = db.execute("SELECT name, host, port FROM profile").fetchall()
    db.close()
    assert rows == [(PROFILE, "127.0.0.1", port)], rows


def userdb_ready(userdb):
    if not os.path.exists(userdb):
        return False
    try:
        db = sqlite3.connect(userdb, timeout=5)
        ok = db.execute("SELECT count(*) FROM sqlite_master WHERE name IN ('profile', 'driver')"
                        ).fetchone()[0] == 2
        db.close()
        return ok
    except sqlite3.Error:
        return False


def fits_cards(path):
    """The primary header's cards, KEY -> value text."""
    cards = {}
    with open(path, "rb") as f:
        while True:
            block = f.read(2880)
            if len(block) < 2880:
                break
            for i in range(0, 2880, 80):
                card = block[i:i + 80].decode("ascii", "replace")
                key = card[:8].strip()
                if key == "END":
                    return cards
                if card[8:10] == "= ":
                    cards[key] = card[10:].split("/")[0].strip().strip("'").strip()
    return cards


def only_the_local_profile(userdb, port):
    """Leaves one Ekos profile: local, the simulator's entry on a free port."""
    db = sqlite3.connect(userdb, timeout=10)
    with db:
        db.execute("DELETE FROM driver")
        db.execute("DELETE FROM profile")
        db.execute(
            "INSERT INTO profile (name, host, port, autoconnect, indihub, portselector) "
            "VALUES (?, NULL, ?, 1, 0, 0)", (LOCAL_PROFILE, port))
        (profile_id,) = db.execute("SELECT id FROM profile WHERE name = ?",
                                   (LOCAL_PROFILE,)).fetchone()
        db.execute("INSERT INTO driver (label, role, profile) VALUES (?, 'CCD', ?)",
                   (SIM_DEVICE, profile_id))
        rows = db.execute("SELECT name, host, port FROM profile").fetchall()
    db.close()
    assert rows == [(LOCAL_PROFILE, None, port)], rows


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and
                                       sys.argv[2] not in ("remote", "local", "coadds")):
        log(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) == 3 else "remote"
    missing = [t for t in ("kstars", "Xvfb", "indiserver", "fitsverify") if not shutil.which(t)]
    if missing:
        log(f"SKIP: not installed: {', '.join(missing)} (scripts/install-deps installs them)")
        return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        log("SKIP: no session bus: run under dbus-run-session")
        return SKIP
    try:
        bus = Bus()
    except ImportError:
        log("SKIP: python3-gi is not installed")
        return SKIP

    top = tempfile.mkdtemp(prefix="velkor-ekos.")
    procs = Processes()
    try:
        if mode == "local":
            return run_local(bus, build, top, procs)
        return run(bus, build, top, procs, coadds=mode == "coadds")
    except AssertionError:
        for name in ("kstars.log", "indiserver.log"):
            path = os.path.join(top, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    log(f"--- the end of {name}:\n" + "".join(f.readlines()[-40:]))
        raise
    finally:
        procs.stop_all()
        shutil.rmtree(top, ignore_errors=True)


def refusing_shims(top):
    """pkill and killall for the front of KStars's PATH: KStars must never
    stop a server; a call fails and is noted in the returned log."""
    shims = os.path.join(top, "shims")
    os.makedirs(shims)
    shim_log = os.path.join(top, "shim-calls")
    for name in ("pkill", "killall"):
        shim = os.path.join(shims, name)
        with open(shim, "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >> "{shim_log}"\nexit 1\n')
        os.chmod(shim, 0o755)
    return shims, shim_log


def start_display(procs):
    """A virtual display of its own."""
    read_fd, write_fd = os.pipe()
    procs.start("Xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as r:
        return ":" + r.readline().strip()


def start_kstars(bus, procs, top, home, display, path, extra_env=None):
    """KStars on `display` with a private HOME and XDG folders."""
    runtime = os.path.join(top, "runtime")
    os.makedirs(runtime)
    os.chmod(runtime, 0o700)
    kstars_env = {k: v for k, v in os.environ.items()
                  if not k.startswith(("QT_", "XDG_", "KDE_", "WAYLAND", "VELKOR_"))}
    kstars_env.update(
        DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime, PATH=path)
    kstars_env.update(extra_env or {})
    kstars_log = open(os.path.join(top, "kstars.log"), "w")
    kstars = procs.start("kstars", ["kstars"], env=kstars_env, stdout=kstars_log,
                         stderr=subprocess.STDOUT)
    wait_until("KStars on the session bus", lambda: kstars.poll() is None and bus.has_kstars(),
               90)
    userdb = os.path.join(home, ".local", "share", "kstars", "userdb.sqlite")
    wait_until("KStars's user database", lambda: userdb_ready(userdb), 60)
    return userdb


EKOS = "/KStars/Ekos"
CAPTURE = "/KStars/Ekos/Capture"
CAPTURE_IFACE = "org.kde.kstars.Ekos.Capture"
INDI = "/KStars/INDI"


def start_ekos(bus, profile, device):
    """Opens Ekos once KStars's main window has its actions, starts the
    profile and waits for the camera in the capture module and for the
    driver's setup at connect."""
    def open_ekos():
        profiles = bus.try_call(EKOS, "org.kde.kstars.Ekos", "getProfiles", timeout=5)
        if profiles is None:
            bus.try_call("/KStars", "org.kde.KMainWindow", "activateAction", "(s)", "ekos",
                         timeout=5)
        return profiles

    profiles = wait_until("Ekos", open_ekos, 90, step=2)
    assert list(profiles[0]) == [profile], f"Ekos profiles: {profiles}"
    assert bus.call(EKOS, "org.kde.kstars.Ekos", "setProfile", "(s)", profile)[0], \
        f"Ekos did not take the profile {profile}"
    bus.call(EKOS, "org.kde.kstars.Ekos", "start")

    def camera_ready():
        if bus.try_call(CAPTURE, "org.freedesktop.DBus.Properties", "Get", "(ss)",
                        CAPTURE_IFACE, "camera") is None:
            return False
        return bus.get(CAPTURE, CAPTURE_IFACE, "camera") == device

    wait_until("the camera in Ekos's capture module", camera_ready, 90)

    # The driver applies its setup at connect; the test only watches.
    def setup_state():
        reply = bus.try_call(INDI, "org.kde.kstars.INDI", "getPropertyState", "(ss)", device,
                             "VELKOR_SETUP")
        return reply[0] if reply and reply[0] in ("Ok", "Alert", "Idle") else None

    state = wait_until("the setup at connect", setup_state, 60)
    assert state == "Ok", f"VELKOR_SETUP is {state} after connect"


def run(bus, build, top, procs, coadds=False):
    home = os.path.join(top, "home")
    server_home = os.path.join(top, "server")
    frames = os.path.join(top, "frames")
    for d in (home, os.path.join(server_home, ".indi"), frames):
        os.makedirs(d)
    shims, shim_log = refusing_shims(top)

    # The driver's saved configuration, and its server.
    with open(os.path.join(server_home, ".indi", f"{DEVICE}_config.xml"), "w") as f:
        f.write(driver_config("sim:0", COLUMNS, ROWS))
    port = free_port()
    server_env = dict(os.environ, HOME=server_home, PATH=build + ":" + os.environ["PATH"],
                      VELKOR_SIM_SPEED="10")
    for k in ("VELKOR_SIM_FAULTS", "VELKOR_TRACE"):
        server_env.pop(k, None)
    trace = os.path.join(top, "wire-trace")
    if coadds:
        # Each coadd as long as it says, and the commands on the wire.
        server_env.update(VELKOR_SIM_SPEED="1", VELKOR_TRACE=trace)
    server_log = open(os.path.join(top, "indiserver.log"), "w")
    procs.start("indiserver", ["/usr/bin/indiserver", "-p", str(port), "-u",
                               os.path.join(top, "indi.sock"), "-r", "0", "-v",
                               "indi_velkor_ccd"],
                cwd=server_home, env=server_env, stdout=server_log, stderr=subprocess.STDOUT)

    def port_open():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    wait_until("the indiserver", port_open, 20)
    display = start_display(procs)
    log(f"indiserver on port {port}, display {display}")
    if coadds:
        # KStars 3.6 crashes loading a 32-bit integer frame for display
        # (cfitsio is asked for unsigned longs, 8 bytes a pixel), in its
        # FITS viewer or the summary preview alike, whatever BZERO says:
        # both are off. Ekos still receives, saves and logs each frame.
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "kstarsrc"), "w") as f:
            f.write("[FITSViewer]\nuseFITSViewer=false\n\n[Capture]\nuseSummaryPreview=false\n")

    userdb = start_kstars(bus, procs, top, home, display, shims + ":" + os.environ["PATH"])
    # One profile, remote, before Ekos reads its profiles.
    only_the_remote_profile(userdb, port)
    start_ekos(bus, PROFILE, DEVICE)
    if coadds:
        return run_coadds(bus, top, port, frames, trace, shim_log)

    start_queue(bus, os.path.join(top, "three.esq"), sequence_file(frames, 1, FRAMES), 1)
    try:
        files = wait_until(f"{FRAMES} frames from Ekos",
                           lambda: queue_done(bus, frames, FRAMES, 1), 120)
    except AssertionError:
        log("Ekos capture log:\n  " + "\n  ".join(bus.get(CAPTURE, CAPTURE_IFACE, "logText")))
        raise
    assert len(files) == FRAMES, files
    for path in files:
        check_frame(path, frames, DEVICE, COLUMNS, ROWS)

    bus.call(EKOS, "org.kde.kstars.Ekos", "stop")
    assert not os.path.exists(shim_log), open(shim_log).read()
    log(f"Ekos took {FRAMES} frames over a remote profile; fitsverify passes each")
    return 0


def indi_number(port, key):
    """A number as the test's server has it ("Device.PROPERTY.ELEMENT")."""
    out = subprocess.run(["indi_getprop", "-p", str(port), "-t", "5", key],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith(key + "="):
            try:
                return float(line.split("=", 1)[1])
            except ValueError:
                return None
    return None


def run_coadds(bus, top, port, frames, trace, shim_log):
    key = f"{DEVICE}.VELKOR_COADDS.COADDS"
    subprocess.run(["indi_setprop", "-p", str(port), "-t", "5", f"{key}={COADDS}"], check=True)
    wait_until("VELKOR_COADDS at 4 on the server", lambda: indi_number(port, key) == COADDS, 30,
               step=1)

    start_queue(bus, os.path.join(top, "coadds.esq"),
                sequence_file(frames, COADD_SECONDS, COADD_FRAMES), 1)
    try:
        files = wait_until(f"{COADD_FRAMES} coadded frames from Ekos",
                           lambda: queue_done(bus, frames, COADD_FRAMES, 1), 120)
    finally:
        reply = bus.try_call(CAPTURE, "org.freedesktop.DBus.Properties", "Get", "(ss)",
                             CAPTURE_IFACE, "logText")
        ekos_log = list(reply[0]) if reply else ["(KStars did not answer)"]
        log("Ekos capture log:\n  " + "\n  ".join(ekos_log))
    assert len(files) == COADD_FRAMES, files
    # Ekos asked for the total and saw it through: no time-out, no retry.
    asked = [line for line in ekos_log if f"{COADD_SECONDS:.3f}-second" in line]
    assert asked, "Ekos's log does not say it captured a 2 s exposure"
    troubles = [line for line in ekos_log
                if any(w in line.lower() for w in ("timed out", "timeout", "restart", "retry",
                                                   "failed", "error"))]
    assert not troubles, troubles
    # One exposure start (SEX to the timing board) for each coadd.
    with open(trace) as f:
        starts = sum(1 for line in f if line.split()[:1] == ["send"] and
                     line.split()[2:4] == ["000202", "534558"])
    assert starts == COADD_FRAMES * COADDS, f"{starts} exposures started"
    for path in files:
        check_frame(path, frames, DEVICE, COLUMNS, ROWS)
        cards = astropy_cards(path)
        want = {"BITPIX": 32, "EXPTIME": float(COADD_SECONDS), "ITIME": COADD_SECONDS / COADDS,
                "NCOADDS": COADDS}
        got = {k: cards.get(k) for k in want}
        assert got == want, f"{os.path.basename(path)}: {got}, not {want}"

    bus.call(EKOS, "org.kde.kstars.Ekos", "stop")
    assert not os.path.exists(shim_log), open(shim_log).read()
    log(f"Ekos took {COADD_FRAMES} lights of {COADD_SECONDS} s of {COADDS} coadds each; "
        "astropy reads EXPTIME, ITIME and NCOADDS in each")
    return 0


def astropy_cards(path):
    """The primary header as astropy reads it, warnings as errors."""
    import warnings  # noqa: PLC0415
    from astropy.io import fits  # noqa: PLC0415
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with fits.open(path) as hdul:
            hdul.verify("exception")
            return dict(hdul[0].header)


def start_queue(bus, path, text, jobs):
    """Writes the sequence queue `text` to `path`, has Ekos load it (with
    `jobs` jobs) and start it."""
    with open(path, "w") as f:
        f.write(text)
    assert bus.call(CAPTURE, CAPTURE_IFACE, "loadSequenceQueue", "(s)", path)[0], \
        "queue not loaded"
    assert bus.call(CAPTURE, CAPTURE_IFACE, "getJobCount")[0] == jobs
    bus.call(CAPTURE, CAPTURE_IFACE, "start")


def queue_done(bus, frames, count, jobs):
    """The frames saved once `count` are there and every job is Complete;
    else None (for wait_until)."""
    found = saved_frames(frames)
    states = [bus.try_call(CAPTURE, CAPTURE_IFACE, "getJobState", "(i)", i) for i in range(jobs)]
    complete = all(s and s[0] == "Complete" for s in states)
    return found if len(found) >= count and complete else None


def saved_frames(frames):
    found = []
    for root, _dirs, files in os.walk(frames):
        found += [os.path.join(root, f) for f in files if f.endswith(".fits")]
    return sorted(found)


def check_frame(path, frames, device, columns, rows):
    """fitsverify passes the file; its size and instrument are the camera's.
    Returns the header's cards."""
    # No error; the header's EPOCH card draws a warning (its successor is
    # EQUINOX), as in every file the program writes.
    out = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    full = out.stdout + out.stderr
    warnings = [line for line in full.splitlines() if "*** Warning" in line]
    assert all("EPOCH is deprecated" in w for w in warnings), full
    out = subprocess.run(["fitsverify", "-q", path], capture_output=True, text=True)
    report = out.stdout + out.stderr
    assert "verification OK" in report or " and 0 errors" in report, report
    cards = fits_cards(path)
    assert cards.get("NAXIS1") == str(columns) and cards.get("NAXIS2") == str(rows), cards
    assert cards.get("INSTRUME") == device, cards
    log(f"{os.path.relpath(path, frames)}: {report.strip()}")
    return cards


def median(path):
    """The median of the pixels, as numpy reads them through astropy."""
    import numpy  # noqa: PLC0415
    from astropy.io import fits  # noqa: PLC0415
    return float(numpy.median(fits.getdata(path)))


def shutter_before_each_exposure(trace):
    """From the wire trace: for each exposure started (SEX to the timing
    board), the last shutter command to the utility board before it."""
    commands = {"4f5348": "OSH", "435348": "CSH"}
    last, states = None, []
    with open(trace) as f:
        for line in f:
            words = line.split()
            if len(words) < 4 or words[0] != "send":
                continue
            if words[2] == "000302" and words[3] in commands:
                last = commands[words[3]]
            elif words[2] == "000202" and words[3] == "534558":
                states.append(last)
    return states


def dialog_windows(display):
    """Titles of the windows KStars shows that ask the observer (none here
    must appear): its dark-frame questions."""
    if not shutil.which("xdotool"):
        return []
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run(["xdotool", "search", "--name", "Dark Exposure|Shutter"],
                         env=env, capture_output=True, text=True).stdout.split()
    titles = []
    for window in out:
        name = subprocess.run(["xdotool", "getwindowname", window], env=env,
                              capture_output=True, text=True).stdout.strip()
        visible = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env,
                                 capture_output=True, text=True).stdout.split()
        if window in visible:
            titles.append(name)
    return titles


def run_local(bus, build, top, procs):
    home = os.path.join(top, "home")
    frames = os.path.join(top, "frames")
    catalog = os.path.join(top, "catalog")
    for d in (os.path.join(home, ".indi"), os.path.join(home, ".config"), frames, catalog):
        os.makedirs(d)
    shims, shim_log = refusing_shims(top)
    # The build's driver catalog, where KStars is told to read its drivers.
    shutil.copy(os.path.join(build, "indi", "indi_velkor_ccd.xml"), catalog)
    # The one thing an observer sets on the driver: it has a shutter.
    with open(os.path.join(home, ".indi", f"{SIM_DEVICE}_config.xml"), "w") as f:
        f.write(f"""<INDIDriver>
<newSwitchVector device='{SIM_DEVICE}' name='VELKOR_SHUTTER'>
  <oneSwitch name='INDI_ENABLED'>
      On
  </oneSwitch>
  <oneSwitch name='INDI_DISABLED'>
      Off
  </oneSwitch>
</newSwitchVector>
</INDIDriver>
""")
    # KStars's list of cameras with a shutter, as answering "Yes" to its
    # question once leaves it, and its driver catalog folder.
    with open(os.path.join(home, ".config", "kstarsrc"), "w") as f:
        f.write(f"[DarkLibrary]\nshutterfulCCDs={SIM_DEVICE}\n\n"
                f"[indi]\nindiDriversDir={catalog}\n")

    display = start_display(procs)
    port = free_port()
    trace = os.path.join(top, "wire-trace")
    log(f"Local profile on port {port}, display {display}")
    # Ekos starts indiserver, and it the driver, with KStars's environment.
    userdb = start_kstars(bus, procs, top, home, display,
                          shims + ":" + build + ":" + os.environ["PATH"],
                          {"VELKOR_SIM_SPEED": "20", "VELKOR_TRACE": trace})
    only_the_local_profile(userdb, port)
    start_ekos(bus, LOCAL_PROFILE, SIM_DEVICE)

    # The temperature as Ekos has it from the driver.
    def temperature():
        reply = bus.try_call(INDI, "org.kde.kstars.INDI", "getNumber", "(sss)", SIM_DEVICE,
                             "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE")
        return reply[0] if reply and abs(reply[0] - REST_C) < 1 else None

    celsius = wait_until("the array's temperature in Ekos", temperature, 60)
    log(f"Ekos shows the array at {celsius:.2f} C")

    start_queue(bus, os.path.join(top, "lights-and-dark.esq"),
                sequence_file(frames, DARK_SECONDS, 0, jobs=[("Light", 2), ("Dark", 1)],
                              size=(SIM_COLUMNS, SIM_ROWS)), 2)
    asked = set()

    def done():
        asked.update(dialog_windows(display))
        return queue_done(bus, frames, 3, 2)

    try:
        files = wait_until("two lights and a dark from Ekos", done, 180)
    except AssertionError:
        log("Ekos capture log:\n  " + "\n  ".join(bus.get(CAPTURE, CAPTURE_IFACE, "logText")))
        log(f"windows asking: {sorted(asked)}")
        raise
    assert not asked, f"KStars asked: {sorted(asked)}"
    kinds = {}
    for path in files:
        cards = check_frame(path, frames, SIM_DEVICE, SIM_COLUMNS, SIM_ROWS)
        kinds.setdefault(cards.get("FRAME"), []).append(median(path))
    assert sorted(kinds) == ["Dark", "Light"] and len(kinds["Light"]) == 2 and \
        len(kinds["Dark"]) == 1, kinds
    # Behind the closed shutter: no sky (1000 ADU in the lights), no stars.
    assert kinds["Dark"][0] < min(kinds["Light"]) - 800, kinds
    shutter = shutter_before_each_exposure(trace)
    assert shutter == ["OSH", "OSH", "CSH"], shutter

    bus.call(EKOS, "org.kde.kstars.Ekos", "stop")
    # Stopping a local profile, KStars sometimes also asks for every
    # indiserver of the machine to be killed by name (seen when another
    # one was running): the stand-ins refused, so nothing but the server it
    # started went. That is KStars's way, not the driver's: noted, not failed.
    if os.path.exists(shim_log):
        with open(shim_log) as f:
            log("KStars asked for, and the stand-ins refused: " + f.read().strip())
    log(f"Ekos took two lights and a dark over a local profile with no dialog; medians {kinds}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

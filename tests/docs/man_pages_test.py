#!/usr/bin/env python3
"""The manual pages: valid for man and groff, and complete for the driver.

    man_pages_test.py SOURCE_DIR lint
    man_pages_test.py SOURCE_DIR driver BUILD_DIR

lint: every page in docs/man formats without a warning, as lintian checks
them (man --warnings, groff -ww); a page that only includes another (.so)
names one that is there.

driver: indi_velkor_ccd_sim under a private indiserver (its own port,
socket and HOME, stopped by its PID), connected and set up, its debug
properties shown and its configuration saved; every property it defined
must be named in indi_velkor_ccd(1), and every property of the saved
configuration in the page's FILES section. A missing one fails by name.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEVICE = "Velkor CCD Simulator"


def page_text(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Roff's zero-width and hyphen escapes, so names read as written.
    return text.replace("\\&", "").replace("\\-", "-")


def named(text, name):
    return re.search(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])", text)


def lint(source):
    folder = os.path.join(source, "docs", "man")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    problems = []
    pages = sorted(p for p in os.listdir(folder) if re.fullmatch(r".+\.[1-8]", p))
    for page in pages:
        path = os.path.join(folder, page)
        with open(path, encoding="utf-8") as f:
            first = f.readline().strip()
        if first.startswith(".so "):
            target = os.path.basename(first.split()[1])
            if not os.path.isfile(os.path.join(folder, target)):
                problems.append(f"{page}: includes {target}, which is not in docs/man")
            continue
        for command in (["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                        ["groff", "-man", "-Z", "-ww", "-Tutf8", path]):
            run = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True, check=False)
            if run.returncode != 0 or run.stderr.strip():
                problems.append(f"{page}: {command[0]}: status {run.returncode}\n"
                                f"{run.stderr.strip()}")
    print(f"checked {len(pages)} pages")
    return problems


class Client:
    """The INDI protocol read raw off the socket: what the driver defines,
    the states it sets and its messages."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.settimeout(0.2)
        self.data = ""
        self.send("<getProperties version='1.7'/>")

    def send(self, xml):
        self.sock.sendall((xml + "\n").encode())

    def pump(self):
        try:
            chunk = self.sock.recv(1 << 16)
        except socket.timeout:
            return
        if chunk:
            self.data += chunk.decode(errors="replace")

    def wait(self, done, what, seconds=120):
        end = time.monotonic() + seconds
        while not done():
            if time.monotonic() > end:
                raise AssertionError(f"no {what} after {seconds} s; messages:\n"
                                     + "\n".join(self.messages()))
            self.pump()

    def defined(self):
        return set(re.findall(r"<def\w+Vector\b[^>]*?\bname=[\"']([^\"']+)[\"']", self.data))

    def state(self, name):
        tags = re.findall(r"<(?:def|set)\w+Vector\b[^>]*>", self.data)
        states = [re.search(r"\bstate=[\"'](\w+)", t).group(1) for t in tags
                  if re.search(r"\bname=[\"']" + re.escape(name) + r"[\"']", t)
                  and re.search(r"\bstate=", t)]
        return states[-1] if states else None

    def messages(self):
        return re.findall(r"\bmessage=[\"']([^\"']*)[\"']", self.data)

    def switch(self, prop, element):
        self.send(f"<newSwitchVector device='{DEVICE}' name='{prop}'>"
                  f"<oneSwitch name='{element}'>On</oneSwitch></newSwitchVector>")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def driver(source, build):
    work = tempfile.mkdtemp(prefix="velkor-docs-")
    home = os.path.join(work, "home")
    os.mkdir(home)
    port = free_port()
    env = dict(os.environ, HOME=home, VELKOR_SIM_SPEED="10",
               PATH=build + os.pathsep + os.environ.get("PATH", ""))
    env.pop("INDICONFIG", None)
    with open(os.path.join(work, "indiserver.log"), "w") as log:
        server = subprocess.Popen(
            ["indiserver", "-p", str(port), "-u", os.path.join(work, "indi.sock"),
             "indi_velkor_ccd_sim"], env=env, stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        client = None
        end = time.monotonic() + 30
        while client is None:
            try:
                client = Client(port)
            except OSError:
                if server.poll() is not None or time.monotonic() > end:
                    raise AssertionError("indiserver did not start")
                time.sleep(0.2)
        client.wait(lambda: "CONNECTION" in client.defined(), "CONNECTION")
        client.switch("CONNECTION", "CONNECT")
        client.wait(lambda: client.state("VELKOR_SETUP") == "Ok", "setup at connect")
        client.wait(lambda: "CCD_TEMPERATURE" in client.defined(), "CCD_TEMPERATURE")
        # The logger's properties come with debug on.
        client.switch("DEBUG", "ENABLE")
        client.wait(lambda: "DEBUG_LEVEL" in client.defined(), "DEBUG_LEVEL")
        client.switch("CONFIG_PROCESS", "CONFIG_SAVE")
        config = os.path.join(home, ".indi", DEVICE + "_config.xml")
        client.wait(lambda: os.path.isfile(config) and client.state("CONFIG_PROCESS") == "Ok",
                    "saved configuration")
        defined = client.defined()
        with open(config, encoding="utf-8") as f:
            saved = set(re.findall(r"<new\w+Vector\b[^>]*?\bname=[\"']([^\"']+)[\"']", f.read()))
    finally:
        # The server by its PID; the driver, its child, ends with it.
        os.kill(server.pid, signal.SIGTERM)
        server.wait(timeout=30)
        subprocess.run(["rm", "-rf", work], check=False)

    text = page_text(os.path.join(source, "docs", "man", "indi_velkor_ccd.1"))
    files = re.search(r"^\.SH FILES$(.*?)^\.SH ", text, re.S | re.M)
    files = files.group(1) if files else ""
    problems = [f"indi_velkor_ccd(1) does not name the property {p}"
                for p in sorted(defined) if not named(text, p)]
    problems += [f"indi_velkor_ccd(1)'s FILES does not say the configuration holds {p}"
                 for p in sorted(saved) if not named(files, p)]
    print(f"{len(defined)} properties defined, {len(saved)} saved")
    if len(defined) < 20 or not saved:
        problems.append(f"too few properties read: {sorted(defined)}, saved {sorted(saved)}")
    return problems


def main():
    source, what = sys.argv[1], sys.argv[2]
    problems = lint(source) if what == "lint" else driver(source, sys.argv[3])
    for p in problems:
        print("FAIL", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

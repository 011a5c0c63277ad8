#!/usr/bin/env python3
"""Records the first TLS record a browser sends to a loopback listener.

  record_hello.py chromium OUT.bin
  record_hello.py firefox-esr OUT.bin

The browser runs headless with a fresh profile and is pointed at https://localhost:PORT/;
the listener keeps the first record (the ClientHello), closes, and the browser is stopped.
Nothing leaves loopback: the profile turns off the browser's own background requests."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

FIREFOX_PREFS = """
user_pref("app.normandy.enabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
"""


def read_record(conn):
    buf = b""
    while len(buf) < 5 or len(buf) < 5 + int.from_bytes(buf[3:5], "big"):
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit("the browser closed before a whole record arrived")
        buf += chunk
    return buf[: 5 + int.from_bytes(buf[3:5], "big")]


def main():
    browser, out = sys.argv[1], sys.argv[2]
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    lst.settimeout(60)
    url = "https://localhost:%d/" % lst.getsockname()[1]
    profile = tempfile.mkdtemp(prefix="hello-profile-%d-" % os.getpid())
    if browser.startswith("firefox"):
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write(FIREFOX_PREFS)
        argv = [browser, "--headless", "--no-remote", "--profile", profile, url]
    else:
        argv = [browser, "--headless", "--no-sandbox", "--no-first-run",
                "--user-data-dir=" + profile, url]
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn, _ = lst.accept()
        conn.settimeout(30)
        rec = read_record(conn)
        conn.close()
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    with open(out, "wb") as f:
        f.write(rec)
    print("%s: %d bytes" % (out, len(rec)))


if __name__ == "__main__":
    main()

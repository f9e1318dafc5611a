# SPDX-License-Identifier: Apache-2.0
"""Run a program with standard error on a terminal and standard output on a
pipe: prints what the terminal showed, then checks the pipe holds only JSON
lines. Usage: pty_progress.py EXPECTED_TEXT PROGRAM ARGS..."""
import json
import os
import pty
import subprocess
import sys

expected, command = sys.argv[1], sys.argv[2:]
controller, terminal = pty.openpty()
child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=terminal)
os.close(terminal)
shown = b""
while True:
    try:
        chunk = os.read(controller, 4096)
    except OSError:  # the terminal's other end is closed once the child exits
        break
    if not chunk:
        break
    shown += chunk
out = child.stdout.read()
status = child.wait()
text = shown.decode("utf-8", "replace")
print(text)
if status != 0:
    sys.exit(f"exit status {status}")
if expected not in text:
    sys.exit(f"the terminal never showed {expected!r}")
if "s left" not in text:
    sys.exit("the terminal never showed the time left")
for line in out.decode("utf-8").splitlines():
    json.loads(line)  # a progress line or a log line here would not parse
print(f"{len(out.splitlines())} JSON lines on standard output, none of the progress")

#!/usr/bin/env python3
"""Runs one lapwright executable on every input and keeps what it wrote, so
that two builds can be compared byte for byte (speed work must never change
a result):

  bench/identity/record.py EXE OUTDIR INPUT...   # .ktb, .json, or "demo"
  diff -r OUTDIR_A OUTDIR_B

For each input OUTDIR/<name>/ holds story.json, public_story.json and
index.html of `analyze --video-ui-hidden` (or of `demo`), or, when the
command fails, its exit status and standard error in result.txt. A story id
made from the clock (inputs without a start time) is replaced by a fixed
text, the only part of a result that may differ between two runs.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

CLOCK_ID = re.compile(rb"rst_\d{8}_\d{6}_")


def main():
    exe, outdir, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(outdir, exist_ok=True)
    for inp in inputs:
        name = "demo" if inp == "demo" else re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(inp))
        dest = os.path.join(outdir, name)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        work = tempfile.mkdtemp(prefix="identity-")
        bundle = os.path.join(work, "out")
        if inp == "demo":
            cmd = [exe, "demo", "--out", bundle]
        else:
            flag = "--ktb" if inp.endswith(".ktb") else "--telemetry-json"
            cmd = [exe, "analyze", flag, inp, "--out", bundle, "--video-ui-hidden"]
        r = subprocess.run(cmd, capture_output=True)
        if r.returncode != 0:
            with open(os.path.join(dest, "result.txt"), "wb") as f:
                f.write(b"exit %d\n" % r.returncode + r.stderr)
        else:
            for fn in sorted(os.listdir(bundle)):
                with open(os.path.join(bundle, fn), "rb") as f:
                    data = CLOCK_ID.sub(b"rst_CLOCK_", f.read())
                with open(os.path.join(dest, fn), "wb") as f:
                    f.write(data)
        shutil.rmtree(work, ignore_errors=True)
        print(name, "failed" if r.returncode else "ok", file=sys.stderr)


if __name__ == "__main__":
    main()

"""What the built libraries load, read off their ldd listings.

    link_boundaries.py [--without LIBRARY FILE]... FILE...

Each FILE (the libraries of names and records, and their Python modules) must
load no OpenCV, no LibTorch and not the card layer that will carry LibTorch. A
FILE given with --without must not load lib<LIBRARY>.so, directly or through
another library.
"""
import argparse
import re
import subprocess
import sys

HEAVY = re.compile(r"^\s*(lib(?:opencv_\w+|torch\w*|c10\w*|twk_runtime)\.so\S*)", re.M)


def listing(path):
    return subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout


parser = argparse.ArgumentParser()
parser.add_argument("--without", nargs=2, action="append", default=[], metavar=("LIBRARY", "FILE"))
parser.add_argument("light", nargs="*", metavar="FILE")
args = parser.parse_intermixed_args()

faults = []
for path in args.light:
    faults += [f"{path} loads {name}" for name in HEAVY.findall(listing(path))]
for library, path in args.without:
    if re.search(rf"^\s*lib{re.escape(library)}\.so\b", listing(path), re.M):
        faults.append(f"{path} loads lib{library}.so")
if faults:
    sys.exit("\n".join(faults))

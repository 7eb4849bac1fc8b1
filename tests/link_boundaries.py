"""The libraries of names and records load no image or tensor library.

Arguments: the built files to check. Each one's ldd listing must hold no OpenCV,
no LibTorch and not the card layer that will carry LibTorch.
"""
import re
import subprocess
import sys

HEAVY = re.compile(r"^\s*(lib(?:opencv_\w+|torch\w*|c10\w*|twk_runtime)\.so\S*)", re.M)

faults = []
for path in sys.argv[1:]:
    listing = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    faults += [f"{path} loads {name}" for name in HEAVY.findall(listing)]
if faults:
    sys.exit("\n".join(faults))

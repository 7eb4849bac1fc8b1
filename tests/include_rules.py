"""What the tree's files include, against the targets that compile them.

    include_rules.py SOURCE_DIR TABLE

TABLE is the build's include_rules.json (cmake/TwkIncludeRules.cmake): each
target with its folder, its files and the targets it links. A file may include
- only headers of a target that compiles it or that such a target links,
  directly or through others (a header's own includes count for the target it
  belongs to), so a dependency the link line does not show never hides behind
  an include path;
- of a library in backend/<lib>/, outside that folder, only <lib>.hpp, the one
  public header: the rest are the library's own (bench/ measures the
  libraries' insides and is exempt).

A header belongs to the targets that compile the .cpp file of its name beside
it, else to the libraries of the nearest folder at or above it that defines
targets (to that folder's programs when it defines no library). A test's
helper header (<name>_test.hpp) belongs to no library: it is part of each
target that compiles a file including it. Only quoted includes that name a
file of the tree are looked at.
"""
import json
import os
import re
import sys

# Headers that a target may include without linking their library, and why.
WITHOUT_LINK = {
    # The interface of a package that its user loads at run time.
    "models/sam3/sam3.hpp": "the segmentation host loads libsam3 with dlopen at first need",
    "models/sam3/package.hpp": "the light half of libsam3's interface, for the host that loads it",
    # A header that is the whole of its module in one form.
    "backend/seg_session/session_notifier.hpp": "without Qt the notifier is its header alone, "
                                                "which the headless notifier test compiles",
}

# Headers of a backend library besides <lib>.hpp that other folders may include, and why.
PUBLIC_BESIDE = {
    "backend/matte_jobs/entry_points_python.hpp": "the binder of the matting entry points, which "
                                                  "twk_app's extension module shares with matte_jobs'",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LIBRARY_TYPES = {"SHARED_LIBRARY", "STATIC_LIBRARY"}

source_dir, table_path = sys.argv[1:]
with open(table_path, encoding="utf-8") as f:
    targets = json.load(f)

compiled_by = {}
for name, target in targets.items():
    for path in target["files"]:
        compiled_by.setdefault(path, set()).add(name)
folders = {}
for name, target in targets.items():
    folders.setdefault(target["folder"], []).append(name)


def is_test_header(path):
    return path.endswith("_test.hpp")


def owners(header):
    if is_test_header(header):
        return set()
    folder, file = os.path.split(header)
    stem = os.path.splitext(file)[0]
    same = compiled_by.get(os.path.join(folder, stem + ".cpp"), set()) | compiled_by.get(header, set())
    if same:
        return same
    while True:
        here = folders.get(folder, [])
        libraries = {t for t in here if targets[t]["type"] in LIBRARY_TYPES}
        programs = {t for t in here if targets[t]["type"] == "EXECUTABLE"}
        if libraries or programs:
            return libraries or programs
        if not folder:
            return set()
        folder = os.path.dirname(folder)


def reaches(target, owner):
    return owner == target or owner in targets[target]["links"]


def includes(path):
    with open(os.path.join(source_dir, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for name in INCLUDE.findall(text):
        for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(path), name))):
            if os.path.isfile(os.path.join(source_dir, candidate)):
                yield candidate
                break


def in_folder(path, folder):
    return path.startswith(folder + "/")


def public_header_fault(path, header, header_owners):
    if not header.startswith("backend/") or path.startswith("bench/") or header in PUBLIC_BESIDE:
        return None
    for owner in header_owners:
        folder = targets[owner]["folder"]
        if targets[owner]["type"] not in LIBRARY_TYPES or not in_folder(header, folder):
            continue
        public = f"{folder}/{os.path.basename(folder)}.hpp"
        if header != public and not in_folder(path, folder):
            return f"{path} includes {header}, a header of {owner}'s own: outside {folder}/ only {public}"
    return None


def link_fault(path, header, header_owners):
    if header in WITHOUT_LINK:
        return None
    if path.endswith(".cpp"):
        # Every target that compiles the file must reach the header.
        users, every = compiled_by[path], True
    elif is_test_header(path):
        users, every = test_header_users.get(path, set()), True
    else:
        # A header is sound when one target it belongs to reaches what it includes.
        users, every = owners(path), False
    fine = [any(reaches(user, owner) for owner in header_owners) for user in users]
    if (all if every else any)(fine):
        return None
    missing = sorted(user for user, ok in zip(users, fine) if not ok)
    return (f"{path} includes {header}, a header of {', '.join(sorted(header_owners))}, "
            f"which {', '.join(missing)} does not link")


def tree_files():
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        for file in sorted(files):
            if file.endswith((".cpp", ".hpp")):
                yield os.path.relpath(os.path.join(root, file), source_dir)


paths = list(tree_files())
# The targets each test header is part of: those that compile a file including
# it, directly or through another test header.
test_header_users = {}
grown = True
while grown:
    grown = False
    for path in paths:
        users = compiled_by.get(path, set()) | test_header_users.get(path, set())
        for header in includes(path) if users else ():
            if is_test_header(header) and not users <= test_header_users.get(header, set()):
                test_header_users[header] = test_header_users.get(header, set()) | users
                grown = True

faults = []
for path in paths:
    if path.endswith(".cpp") and path not in compiled_by:
        continue  # compiled by no target of this build (a CUDA file without CUDA)
    if path.endswith(".hpp") and not (owners(path) or test_header_users.get(path)):
        continue
    for header in includes(path):
        header_owners = owners(header)
        if not header_owners:
            continue
        for fault in (link_fault(path, header, header_owners), public_header_fault(path, header, header_owners)):
            if fault:
                faults.append(fault)
if faults:
    sys.exit("\n".join(faults))

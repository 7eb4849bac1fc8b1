"""Hostile input, fuzzed: mutated session documents (types, nesting, bytes) through
the Python modules, and mutated request lines through the matting host, each in a
child process. Any exception is an answer; a child that dies by a signal is a
fault. Every case comes from its own seed, so a failure names the case that
repeats it: `hostile_input_fuzz.py --documents <first> 1`."""
import collections
import json
import os
import queue
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

SEED = 20261215
DOCUMENT_WORKERS = 4
DOCUMENTS_PER_WORKER = 500
HOSTS = 2
LINES_PER_HOST = 1000
LINES_PER_BATCH = 100
# Beyond the reader's limit of 1000, short of what would need a deeper C++ stack
# than a thread has.
NESTING = [2, 50, 999, 1001, 3000]
sys.setrecursionlimit(20000)

SCALARS = [
    None, True, False, 0, -1, 7, 2**31, -2**63, 2**63 - 1, 2**64, 2**70, 0.5, -0.0, 1e308,
    float("nan"), float("inf"), float("-inf"), "", "a", "7", "-3", "1e3", "\x00", "a\x00b",
    "\u00e9", "\U0001F600", "\ud800", "x" * 300, "../..", ".", "..",
]
KEYS = ["", "id", "version", "layers", "objects", "object_id", "name", "color", "member_obj_ids",
        "parent_layer_id", "keyframes", "prompt", "texts", "points", "box", "frame_index",
        "sam3_obj_id", "group_id", "is_group", "crop_boxes", "effect_rects", "trimap_marks",
        "run_id", "next_object_id", "in_point", "out_point", "active_layer_id", "params",
        "command", "frames", "frames_dir", "out_dir", "masks", "masks_dir", "engine", "7", "\x00"]
BYTES = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\x00", b'"', b"{", b"[", b"]", b"}",
         b",", b":", b"\\", b"\\u", b"\\ud800", b"NaN", b"-", b"1e999", b"\n"]


def random_value(rng, depth=0):
    roll = rng.random()
    if depth > 2 or roll < 0.6:
        return rng.choice(SCALARS)
    if roll < 0.8:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(KEYS): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def slots(value):
    """Every (container, key) of a value, without recursion."""
    out, todo = [], [value]
    while todo:
        container = todo.pop()
        keys = list(container) if isinstance(container, dict) else range(len(container))
        for key in keys:
            out.append((container, key))
            if isinstance(container[key], (dict, list)):
                todo.append(container[key])
    return out


def mutate_value(rng, value):
    value = json.loads(json.dumps(value))
    for _ in range(rng.randint(1, 4)):
        places = slots(value)
        if not places:
            break
        container, key = rng.choice(places)
        op = rng.randrange(6)
        if op == 0:
            container[key] = random_value(rng)
        elif op == 1:
            inner = container[key]
            for _ in range(rng.choice(NESTING)):
                inner = [inner] if rng.random() < 0.5 else {"k": inner}
            container[key] = inner
            break  # nothing walks the deep value again
        elif op == 2 and isinstance(container, dict):
            del container[key]
        elif op == 3 and isinstance(container, dict):
            container[rng.choice(KEYS)] = random_value(rng)
        elif op == 4 and isinstance(container[key], dict):
            container[key] = list(container[key].values())
        elif op == 5 and isinstance(container[key], list):
            container[key] = {str(i): item for i, item in enumerate(container[key])}
    return value


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        op = rng.randrange(4)
        if op == 0:
            data[at:at] = rng.choice(BYTES)
        elif op == 1 and at < len(data):
            data[at] = rng.randrange(256)
        elif op == 2:
            del data[at:at + rng.randrange(1, 8)]
        else:
            data[at:at] = data[at:at + rng.randrange(1, 16)]
    return bytes(data)


def text_of(value):
    """The value as JSON text; a deep one needs more than the default recursion limit."""
    return json.dumps(value).encode()


def case(kind, index, bases):
    """The one case `index` of `kind`: (value, None) or (None, bytes)."""
    rng = random.Random("%d-%s-%d" % (SEED, kind, index))
    base = rng.choice(bases)
    if rng.random() < 0.7:
        return mutate_value(rng, base), None
    return None, mutate_bytes(rng, text_of(base))


# ---- session documents, in a worker process --------------------------------

def session_bases():
    import seg_session
    session = seg_session.SegSession()
    session.create_layer("Hero")
    session.create_layer("Rotor")
    session.create_group("", [1])
    session.set_layer_crop_boxes(1, {"4": [0.1, 0, 0.5, 0.5]})
    document = session.to_dict()
    document["objects"] = {"1001": {
        "sam3_obj_id": 1001, "parent_layer_id": 1,
        "keyframes": {"9": {"frame_index": 9, "prompt": {"texts": ["cup"], "box": [0.1, 0.2, 0.5, 0.6],
                                                         "points": [[0.2, 0.3]], "labels": [1]}}}}}
    document["layers"][0]["member_obj_ids"] = [1001]
    return [document, {"version": 6}]


def run_document(value, data):
    import seg_session
    import twk_core
    try:
        if data is not None:
            value = twk_core.parse(data)
        session = seg_session.SegSession.from_dict(value)
        written = session.to_dict()
        twk_core.dumps(written, indent=2)
        seg_session.SegSession.from_dict(twk_core.parse(twk_core.dumps(written)))
        session.layer_display_order()
    except Exception:
        pass
    layers = value.get("layers") if isinstance(value, dict) else None
    for layer in layers if isinstance(layers, list) else []:
        try:
            seg_session.Layer.from_dict(layer)
        except Exception:
            pass


def document_worker(first, count):
    bases = session_bases()
    for index in range(first, first + count):
        print(index, flush=True)
        run_document(*case("document", index, bases))
    print("done", flush=True)


# ---- request lines, to the real matting host --------------------------------

def png(width, height, grey):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\x00" + bytes([grey]) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def host_bases(root):
    names = ["frame_001001.png", "frame_001002.png"]
    for folder in ("frames", "masks"):
        os.makedirs(os.path.join(root, folder))
        for name in names:
            with open(os.path.join(root, folder, name), "wb") as f:
                f.write(png(16, 8, 200))
    return [
        {"id": "l", "command": "load", "params": {"engine": "fake_gradient"}},
        {"id": "r", "command": "run", "params": {
            "frames": names, "frames_dir": os.path.join(root, "frames"), "out_dir": os.path.join(root, "out"),
            "masks_dir": os.path.join(root, "masks"), "masks": names, "mask_threshold": 127}},
        {"id": "p", "command": "memory_preflight", "params": {"width": 64, "height": 32, "total": 2}},
        {"id": "u", "command": "unload", "params": {}},
    ]


class Host:
    """The host program over its pipes; a thread reads every line it writes, so
    neither side ever waits on a full pipe."""

    def __init__(self, work):
        env = dict(os.environ, TARNWICK_MATTING_HEARTBEAT_SEC="0")
        self.proc = subprocess.Popen([os.environ["MATTE_HOST"], "--env", "matting"], cwd=work, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def events_until(self, req_id, timeout=60.0):
        """The events up to the response to `req_id`; None when the output ends first."""
        events = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the host gave no answer to %s within %.0f s" % (req_id, timeout))
            if line is None:
                return None
            event = json.loads(line.decode("utf-8"))  # every line decodes, whatever came in
            if event.get("type") == "response" and event.get("id") == req_id:
                return events
            events.append(event)

    def send(self, data):
        try:
            self.proc.stdin.write(data + b"\n")
            self.proc.stdin.flush()
            return True
        except BrokenPipeError:
            return False

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=60)
        self.reader.join(timeout=60)
        self.proc.stdout.close()
        return status


class HostileInput(unittest.TestCase):
    def test_mutated_session_documents_kill_no_interpreter(self):
        workers = [
            subprocess.Popen([sys.executable, __file__, "--documents", str(w * DOCUMENTS_PER_WORKER),
                              str(DOCUMENTS_PER_WORKER)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            for w in range(DOCUMENT_WORKERS)
        ]
        for worker in workers:
            out, _ = worker.communicate(timeout=300)
            printed = out.decode().split()
            last = printed[-1] if printed else "before the first case"
            self.assertGreaterEqual(worker.returncode, 0,
                                    "document case %s killed the interpreter (signal %d)" % (last, -worker.returncode))
            self.assertEqual(last, "done")

    def test_mutated_request_lines_kill_no_host(self):
        served = collections.Counter()
        with tempfile.TemporaryDirectory(prefix="twk-fuzz-host-") as root:
            bases = host_bases(root)
            for h in range(HOSTS):
                work = os.path.join(root, "w%d" % h, "a", "b")
                os.makedirs(work)
                host = Host(work)
                first = h * LINES_PER_HOST
                for batch in range(first, first + LINES_PER_HOST, LINES_PER_BATCH):
                    for index in range(batch, batch + LINES_PER_BATCH):
                        value, data = case("line", index, bases)
                        if not host.send(data if value is None else text_of(value)):
                            break
                    sentinel = "sentinel-%d" % batch
                    events = host.events_until(sentinel) if host.send(
                        json.dumps({"id": sentinel, "command": "sentinel"}).encode()) else None
                    if events is None:
                        status = host.close()
                        self.assertGreaterEqual(status, 0, "a line of cases %d to %d killed the host (signal %d)"
                                                % (batch, batch + LINES_PER_BATCH - 1, -status))
                        host = Host(work)
                        continue
                    served.update((e.get("type"), e.get("success")) for e in events)
                self.assertGreaterEqual(host.close(), 0)
        # The cases reach the commands, not only the reader's refusals.
        self.assertGreater(served[("response", True)], 20, served)
        self.assertGreater(served[("response", False)], 20, served)
        self.assertGreater(served[("error", None)], 20, served)

if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--documents":
        document_worker(int(sys.argv[2]), int(sys.argv[3]))
    else:
        unittest.main()

"""twk_core.dumps and twk_core.parse against the standard json module, side by side.

The cases: a session-like document of about 2 MB (layers with keyframes, pins,
boxes and free-form text), written and read, and one object of 400,000 keys,
read. Each case times both sides in the same run and prints the median CPU time of the
repetitions and the ratio ours/theirs (below 1: ours is faster).

Run through scripts/bench (build/bench/json_py_bench sets the module path), or
as PYTHONPATH=build/python python3 bench/json_py_bench.py [--repetitions N]
[--benchmark_filter REGEX]. Other options are ignored, so the options of the
Google Benchmark programs can be passed to every benchmark at once.
"""
import argparse
import json
import re
import statistics
import time

import twk_core


def session(target_bytes):
    layers = []
    doc = {"format_version": 6, "clip": "shot_010_plate", "layers": layers}
    size = len(json.dumps(doc))
    layer_id = 0
    while size < target_bytes:
        layer_id += 1
        keyframes = {}
        for f in range(20):
            keyframes[str(f * 12)] = {
                "frame": f * 12,
                "text": "the actor's left hand, näher",
                "points": [[0.1 * p + 0.013 * f, 0.77 - 0.01 * p, p % 2] for p in range(6)],
                "box": [0.125, 0.25, 0.5 + 0.001 * f, 0.875],
                "approved": f % 3 == 0,
            }
        layer = {
            "object_id": layer_id,
            "name": f"layer_{layer_id}",
            "artifact_uid": f"3f2a9c{layer_id * 7919}",
            "color": [0.25 * (layer_id % 4), 0.5, 1.0 / (layer_id + 1)],
            "keyframes": keyframes,
        }
        size += len(json.dumps(layer)) + 2
        layers.append(layer)
    return doc


def median_seconds(run, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.process_time()
        run()
        times.append(time.process_time() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--benchmark_filter", default="")
    args, _ = parser.parse_known_args()

    doc = session(2_100_000)
    text = json.dumps(doc)
    many_keys = "{" + ", ".join(f'"key_{i}": {i}' for i in range(400_000)) + "}"
    if twk_core.dumps(doc) != text or twk_core.parse(text) != doc:
        raise SystemExit("twk_core and json disagree on the session document")

    cases = [
        (f"dumps, session document {len(text) / 1e6:.1f} MB",
         lambda: twk_core.dumps(doc), lambda: json.dumps(doc)),
        (f"parse, session document {len(text) / 1e6:.1f} MB",
         lambda: twk_core.parse(text), lambda: json.loads(text)),
        ("parse, object of 400,000 keys",
         lambda: twk_core.parse(many_keys), lambda: json.loads(many_keys)),
    ]
    print(f"{'case':<36} {'twk_core':>12} {'json':>12} {'ratio':>7}")
    for name, ours, theirs in cases:
        if not re.search(args.benchmark_filter, name, re.IGNORECASE):
            continue
        ours_s = median_seconds(ours, args.repetitions)
        theirs_s = median_seconds(theirs, args.repetitions)
        print(f"{name:<36} {ours_s * 1e3:>9.2f} ms {theirs_s * 1e3:>9.2f} ms "
              f"{ours_s / theirs_s:>7.2f}")


if __name__ == "__main__":
    main()

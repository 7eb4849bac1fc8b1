"""twk_demo as a real process: the work folders it refuses, and a stop signal in
the middle of a job, in a folder an earlier run left, which must leave neither a
program it started nor a request in the inbox.

Argument: the path of the built twk_demo."""
import ctypes
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

DEMO = sys.argv.pop(1)
PR_SET_CHILD_SUBREAPER = 36


def isolated_environment(folder):
    """The user's home, cache, log and temporary folders moved into `folder`."""
    env = dict(os.environ, TMPDIR=folder)
    for name in ("TARNWICK_HOME", "TARNWICK_CACHE_DIR", "TARNWICK_LOGS_DIR"):
        env[name] = os.path.join(folder, name.lower())
    return env


def descendants():
    """The ids of this process's live descendants: with this process a
    subreaper, also whatever a child started and left behind when it ended."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    parent_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            parent_of[int(entry)] = int(fields[1])
    found = []
    for pid in parent_of:
        up = pid
        while up in parent_of and up != os.getpid():
            up = parent_of[up]
        if up == os.getpid() and pid != os.getpid():
            found.append(pid)
    return found


def program_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return os.path.basename(cmdline.read().split(b"\0")[0].decode())
    except OSError:
        return "?"


class RefusedWorkFolders(unittest.TestCase):
    def run_demo(self, work, env):
        return subprocess.run([DEMO, work], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_a_folder_of_other_files_or_of_a_running_demo_is_refused_by_name(self):
        with tempfile.TemporaryDirectory() as folder:
            env = isolated_environment(folder)
            work = os.path.join(folder, "work")
            os.mkdir(work)
            with open(os.path.join(work, "notes.txt"), "w") as notes:
                notes.write("mine\n")
            done = self.run_demo(work, env)
            self.assertEqual((done.returncode, done.stdout), (2, ""))
            self.assertIn(work, done.stderr)
            self.assertIn("no demo run", done.stderr)
            self.assertEqual(os.listdir(work), ["notes.txt"], "the folder is left as it was")

            # A run holds its folder's mark locked while it lasts.
            busy = os.path.join(folder, "busy")
            os.mkdir(busy)
            with open(os.path.join(busy, ".twk_demo"), "w") as mark:
                fcntl.flock(mark, fcntl.LOCK_EX)
                open(os.path.join(busy, "session.json"), "w").close()
                done = self.run_demo(busy, env)
            self.assertEqual((done.returncode, done.stdout), (2, ""))
            self.assertIn(busy, done.stderr)
            self.assertIn("in use", done.stderr)
            self.assertEqual(sorted(os.listdir(busy)), [".twk_demo", "session.json"])


class StopSignals(unittest.TestCase):
    def setUp(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)

    def kill_what_is_left(self):
        for pid in descendants():
            os.kill(pid, signal.SIGKILL)

    def leave_an_earlier_run(self, work):
        """What an earlier run leaves: its mark, job folders that ended, and a
        request nobody took."""
        os.makedirs(os.path.join(work, "inbox"))
        open(os.path.join(work, ".twk_demo"), "w").close()
        for job in ("track", "matte"):
            folder = os.path.join(work, "jobs", job)
            os.makedirs(folder)
            with open(os.path.join(folder, "server.done"), "w") as done:
                done.write("0")
            with open(os.path.join(folder, "task.result.json"), "w") as result:
                json.dump({"task_id": f"demo-{job}", "success": True}, result)
        with open(os.path.join(work, "inbox", "stale.json"), "w") as request:
            json.dump({"job_id": "stale", "job_dir": folder, "task_file": os.path.join(folder, "task.json")}, request)

    def test_a_stop_signal_mid_job_stops_the_worker_and_its_hosts(self):
        for number, job in ((signal.SIGINT, "track"), (signal.SIGTERM, "matte")):
            with self.subTest(signal=number.name, job=job), tempfile.TemporaryDirectory() as folder:
                work = os.path.join(folder, "work")
                self.leave_an_earlier_run(work)
                demo = subprocess.Popen([DEMO, work], env=isolated_environment(folder), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                lines = []
                try:
                    # The job's own progress under way: the earlier run's done markers were not taken
                    # for it, nor for the track job before it.
                    for line in demo.stdout:
                        lines.append(line)
                        if line.startswith(f"  {job}: ") and not line.startswith(f"  {job}: 0%"):
                            break
                    self.assertRegex(lines[-1] if lines else "", rf"^  {job}: [1-9]", "".join(lines))
                    if job == "matte":
                        self.assertRegex("".join(lines), r"\nTrack: layer 1, 48 masks in \d+\.\d s -> ")
                    self.assertIn("sam3_host", map(program_name, descendants()))
                    demo.send_signal(number)
                    out, err = demo.communicate(timeout=60)
                    self.assertEqual(demo.returncode, -number, "".join(lines) + out + err)
                    self.assertIn(f"stopped by {number.name}", err)
                    # The worker answered the request it had and took none after.
                    self.assertEqual(os.listdir(os.path.join(work, "inbox")), [])
                    deadline = time.monotonic() + 10
                    while descendants() and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertEqual([program_name(pid) for pid in descendants()], [])
                finally:
                    demo.kill()
                    demo.communicate()
                    self.kill_what_is_left()


if __name__ == "__main__":
    unittest.main()

"""Runs inside the container for bench/cost_at_rest: commands run one after
the other as a schedule says, each timed.

    python3 inside.py < SCHEDULE.json

SCHEDULE is a list of steps, each {"key": name, "argv": [...], "env": {...}
or null for this process's own, "pause": seconds after it}. Prints
{key: [[wall ms, CPU ms of the command and everything it waited for, exit
status, first line of its output], ...]} as JSON.
"""

import json
import resource
import subprocess
import sys
import time


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, env):
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          check=False)
    wall = time.perf_counter() - start
    first = done.stdout.decode("utf-8", errors="replace").split("\n", 1)[0]
    return [wall * 1000, (children_cpu() - cpu) * 1000, done.returncode, first]


def main():
    results = {}
    for step in json.load(sys.stdin):
        results.setdefault(step["key"], []).append(timed(step["argv"], step["env"]))
        if step["pause"]:
            time.sleep(step["pause"])
    print(json.dumps(results))


if __name__ == "__main__":
    main()

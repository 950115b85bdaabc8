"""Peak resident-set growth and time of Model.decode on the model of
scaling_images.py (n variables, n sparse constraints), and of
ConstraintCollection.decode and Expression.decode of its constraints and
objective, each size in a fresh process, beside the resident size the decoded
object keeps and the compressed input's size; dimod's CQM from_file time on
the same model is the peer of the model row.

    python bench/decode_peak.py             # 4000 and 32000
    python bench/decode_peak.py 1000 8000
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = """
import resource, sys, time
sys.path.insert(0, sys.argv[4])
import morvane as mv

kind, n = sys.argv[2], int(sys.argv[3])
data = open(sys.argv[1], "rb").read()
if kind == "model":
    decode = mv.Model.decode
else:
    from scaling_images import model
    env = model(n).environment
    cls = mv.ConstraintCollection if kind == "constraints" else mv.Expression
    decode = lambda d: cls.decode(d, env)
page = resource.getpagesize()
rss = lambda: int(open("/proc/self/statm").read().split()[1]) * page
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) << 10
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from the resident size now
before = rss()
t0 = time.perf_counter()
m = decode(data)
dt = time.perf_counter() - t0
print(dt, hwm() - before, rss() - before)
"""


def main(sizes):
    sys.path.insert(0, str(HERE))
    from scaling_images import cqm_file, cqm_read, model

    print(f"{'object':>12} {'n':>7} {'input MB':>9} {'decode s':>9} {'peak growth MB':>15} {'kept MB':>8} "
          f"{'dimod from_file s':>18}")
    for n in sizes:
        m = model(n)
        images = {"model": m.encode(), "constraints": m.constraints.encode(), "objective": m.objective.encode()}
        fobj = cqm_file(n)
        peer = None
        for _ in range(3):
            t0 = time.perf_counter()
            cqm_read(fobj)
            peer = min(peer or 1e9, time.perf_counter() - t0)
        for kind, data in images.items():
            with tempfile.NamedTemporaryFile(suffix=".bin") as f:
                f.write(data)
                f.flush()
                best = None
                for _ in range(int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))):
                    out = subprocess.run([sys.executable, "-c", CHILD, f.name, kind, str(n), str(HERE)],
                                         capture_output=True, text=True, check=True)
                    dt, grown, kept = (float(x) for x in out.stdout.split())
                    if best is None or dt < best[0]:
                        best = (dt, grown, kept)
            dt, grown, kept = best
            p = f"{peer:>18.3f}" if kind == "model" else f"{'':>18}"
            print(f"{kind:>12} {n:>7} {len(data) / 1e6:>9.2f} {dt:>9.3f} {grown / 1e6:>15.1f} {kept / 1e6:>8.1f} {p}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [4000, 32000])

#!/usr/bin/python3
"""Point files from real point patterns of Debian's r-cran-spatstat.data (GPL >= 2).

Each pattern of N points becomes three instances of floor(N/2) pairs: a
seeded shuffle, the first half as servers and the second half as requests
in shuffled order, the coordinates moved and scaled (one factor for both
axes) into [0, 100). Writes OUT/<pattern>/<i>_Point_0.001000_Real_Eu_2dim.csv.

    apt-get install r-cran-spatstat.data     # not installed by the project's scripts
    docs/excess/study_real/make_points.py OUT
"""
import csv
import os
import random
import subprocess
import sys
import tempfile

PATTERNS = ("clmfires", "nbfires", "shapley", "bei", "lansing")
INSTANCES = 3

EXPORT = """
suppressMessages(library(spatstat.data))
args <- commandArgs(trailingOnly = TRUE)
e <- new.env(); data(list = args[1], package = "spatstat.data", envir = e)
p <- get(args[1], envir = e)
write.csv(data.frame(x = p$x, y = p$y), args[2], row.names = FALSE)
"""


def export(name, folder):
    path = os.path.join(folder, name + ".csv")
    subprocess.run(["Rscript", "-e", EXPORT, name, path], check=True)
    with open(path, newline="") as f:
        return [(float(r["x"]), float(r["y"])) for r in csv.DictReader(f)]


def scaled(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    x0, y0 = min(xs), min(ys)
    f = 99.999 / max(max(xs) - x0, max(ys) - y0)
    return [((x - x0) * f, (y - y0) * f) for x, y in points]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        for name in PATTERNS:
            points = scaled(export(name, tmp))
            n = len(points) // 2
            os.makedirs(os.path.join(out, name), exist_ok=True)
            for i in range(1, INSTANCES + 1):
                order = points[:]
                random.Random(1000 * i + 1).shuffle(order)
                target = os.path.join(out, name, "%d_Point_0.001000_Real_Eu_2dim.csv" % i)
                with open(target + ".tmp", "w") as f:
                    f.write("server_x,server_y,request_x,request_y\n")
                    for (sx, sy), (rx, ry) in zip(order[:n], order[n:2 * n]):
                        f.write("%r,%r,%r,%r\n" % (sx, sy, rx, ry))
                os.replace(target + ".tmp", target)
            print("%s: %d points, %d instances of %d pairs" % (name, len(points), INSTANCES, n))


if __name__ == "__main__":
    main()

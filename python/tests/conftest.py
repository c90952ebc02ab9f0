# Shared fixtures of the lxmatch tests. The module comes from PYTHONPATH (the
# build's python/ folder); the lx binary from LX_BINARY, else build/lx/lx.
import os
import pathlib
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def lx_binary():
    path = pathlib.Path(os.environ.get("LX_BINARY", ROOT / "build" / "lx" / "lx"))
    if not path.is_file():
        pytest.fail(f"lx binary not found: {path} (set LX_BINARY)")
    return path


@pytest.fixture(scope="session")
def generated_instance(lx_binary, tmp_path_factory):
    """A 300-pair point file from `lx generate`, its points and `lx run`'s costs."""
    work = tmp_path_factory.mktemp("lx")
    subprocess.run([lx_binary, "generate", "--size", "300", "--instances", "1", "--dir", work],
                   check=True, capture_output=True)
    point_file = work / "300" / "1_Point_0.001000_Real_Eu_2dim.csv"
    out = work / "run.csv"
    subprocess.run([lx_binary, "run", point_file, "--precision", "17", "--out", out],
                   check=True, capture_output=True)
    # float() reads each exact text form back to the double lx wrote.
    rows = [[float(f) for f in line.split(",")] for line in point_file.read_text().splitlines()[1:]]
    points = np.array(rows, dtype=np.float64)
    lines = out.read_text().splitlines()
    header = lines[0].split(",")
    cost = np.array([float(line.split(",")[header.index("cost")]) for line in lines[1:]])
    return points[:, :2].copy(), points[:, 2:].copy(), cost


def distances(servers, requests, server_of):
    """Distance of each request to its server, summed as Point_np::distance does."""
    d = np.asarray(servers)[server_of] - np.asarray(requests)
    return np.sqrt(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1])


def assert_matching(n, server_of, k):
    """server_of gives each of the k requests its own server in 0 .. n-1."""
    server_of = np.asarray(server_of)
    assert server_of.shape == (k,)
    assert server_of.dtype == np.int64
    assert np.all((server_of >= 0) & (server_of < n)), server_of
    assert len(np.unique(server_of)) == k, "a server is matched twice"

import fractions
import os
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

import lxmatch
from conftest import assert_matching, distances


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def uniform(seed, n, k, scale=100.0):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, scale, (n, 2)), rng.uniform(0.0, scale, (k, 2))


def lx_run_costs(lx_binary, tmp_path, servers, requests, *options):
    """The cost column of `lx run --precision 17` on a point file of these
    doubles (repr() is the shortest text that reads back to the same double)."""
    point_file = tmp_path / "points.csv"
    point_file.write_text("server_x,server_y,request_x,request_y\n" + "".join(
        f"{s[0]!r},{s[1]!r},{r[0]!r},{r[1]!r}\n" for s, r in zip(servers.tolist(), requests.tolist())))
    out = tmp_path / "run.csv"
    subprocess.run([lx_binary, "run", point_file, *options, "--precision", "17", "--out", out],
                   check=True, capture_output=True)
    lines = out.read_text().splitlines()
    return np.array([float(line.split(",")[lines[0].split(",").index("cost")]) for line in lines[1:]])


# ---- online_match ------------------------------------------------------------

def test_online_match_equals_lx_run_bit_for_bit(generated_instance):
    servers, requests, lx_cost = generated_instance
    cost, server_of, handover = lxmatch.online_match(servers, requests)
    assert cost.dtype == np.float64 and cost.shape == lx_cost.shape == (300,)
    mismatch = np.flatnonzero(bits(cost) != bits(lx_cost))
    assert mismatch.size == 0, f"first differing request {mismatch[:1]}: {cost[mismatch[:1]]} vs {lx_cost[mismatch[:1]]}"
    assert handover == 250  # 50 servers left free
    assert_matching(300, server_of, 300)
    assert cost[-1] == pytest.approx(distances(servers, requests, server_of).sum(), rel=1e-12)


def test_online_match_equals_lx_run_on_a_point_file_written_here(lx_binary, tmp_path):
    # Clustered points with full-precision coordinates, a delta of its own.
    rng = np.random.default_rng(99)
    centres = rng.uniform(0, 100, (6, 2))
    servers = centres[rng.integers(0, 6, 260)] + rng.normal(0, 0.7, (260, 2))
    requests = centres[rng.integers(0, 6, 260)] + rng.normal(0, 0.7, (260, 2))
    lx_cost = lx_run_costs(lx_binary, tmp_path, servers, requests, "--delta", "0.01")
    cost, server_of, handover = lxmatch.online_match(servers, requests, delta=0.01)
    assert np.array_equal(bits(cost), bits(lx_cost))
    assert handover == 210
    assert_matching(260, server_of, 260)


def test_online_match_handover_free_equals_lx_run(generated_instance, lx_binary, tmp_path):
    # The default is the experiment's own run; a count, a fraction and a
    # percentage of n that name the same number of servers give the same run
    # as `lx run --handover-free`, bit for bit.
    servers, requests, lx_cost = generated_instance
    cost, _, handover = lxmatch.online_match(servers, requests, handover_free=50)
    assert np.array_equal(bits(cost), bits(lx_cost)) and handover == 250
    lx_variant = lx_run_costs(lx_binary, tmp_path, servers, requests, "--handover-free", "10%")
    for setting in (30, np.int64(30), 0.1, "0.1", "10%"):
        cost, server_of, handover = lxmatch.online_match(servers, requests, handover_free=setting)
        assert handover == 270, setting  # 30 of 300 servers left free
        assert np.array_equal(bits(cost), bits(lx_variant)), setting
        assert_matching(300, server_of, 300)


@pytest.mark.parametrize("setting, error", [
    (0, ValueError), (-5, ValueError), (0.0, ValueError), (1.5, ValueError), ("101%", ValueError),
    ("ten", ValueError), (True, TypeError), (None, TypeError),
])
def test_online_match_refuses_a_bad_handover_free(setting, error):
    servers, requests = uniform(3, 60, 60)
    with pytest.raises(error, match="handover_free"):
        lxmatch.online_match(servers, requests, handover_free=setting)


@pytest.mark.parametrize("convert", [
    pytest.param(lambda a: a.tolist(), id="list"),
    pytest.param(np.asfortranarray, id="fortran-order"),
    pytest.param(lambda a: np.repeat(a, 2, axis=0)[::2], id="strided-view"),
    pytest.param(lambda a: a.astype(np.longdouble), id="longdouble"),
])
def test_converted_inputs_give_the_same_doubles(generated_instance, convert):
    servers, requests, lx_cost = generated_instance
    servers_before = servers.copy()
    cost, _, _ = lxmatch.online_match(convert(servers), convert(requests))
    assert np.array_equal(bits(cost), bits(lx_cost))
    assert np.array_equal(servers, servers_before), "the input was changed"


def test_integer_and_float32_inputs_are_exact():
    rng = np.random.default_rng(3)
    servers = rng.integers(0, 100, (80, 2))
    requests = rng.integers(0, 100, (70, 2))
    expected = lxmatch.online_match(servers.astype(np.float64), requests.astype(np.float64))
    for dtype in (np.int32, np.int64, np.uint16, np.float32):
        got = lxmatch.online_match(servers.astype(dtype), requests.astype(dtype))
        assert np.array_equal(bits(got[0]), bits(expected[0])), dtype
        assert np.array_equal(got[1], expected[1]) and got[2] == expected[2], dtype


# (name, n, k, expected hand-over): the hand-over comes with the request that
# finds exactly 50 servers free.
ONLINE_CASES = [
    ("empty", 0, 0, -1),
    ("no requests", 10, 0, -1),
    ("one pair", 1, 1, -1),
    ("few servers", 30, 30, -1),
    ("hand-over at once", 50, 50, 0),
    ("hand-over inside", 120, 80, 70),
    ("stops before hand-over", 120, 70, -1),
    ("hand-over is the last request", 120, 71, 70),
    ("full", 400, 400, 350),
]


@pytest.mark.parametrize("name,n,k,handover", ONLINE_CASES, ids=[c[0] for c in ONLINE_CASES])
def test_online_match_gives_a_matching_of_the_reported_cost(name, n, k, handover):
    servers, requests = uniform(11 + n + k, n, k)
    cost, server_of, got_handover = lxmatch.online_match(servers, requests)
    assert got_handover == handover
    assert cost.shape == (k,)
    assert_matching(n, server_of, k)
    if k:
        assert cost[-1] == pytest.approx(distances(servers, requests, server_of).sum(), rel=1e-12)
        opt, _, bound = lxmatch.optimum(servers, requests)
        assert cost[-1] >= opt - bound, "online below the offline optimum"


def test_online_match_with_coincident_and_collinear_points():
    line = np.column_stack([np.arange(60.0), np.zeros(60)])
    cases = {
        "all on one point": (np.full((60, 2), 7.5), np.full((60, 2), 7.5)),
        "requests on the servers": (line, line[::-1].copy()),
        "collinear with ties": (line, line[::-1] + [0.5, 0.0]),
    }
    for name, (servers, requests) in cases.items():
        cost, server_of, handover = lxmatch.online_match(servers, requests)
        assert_matching(60, server_of, 60)
        assert handover == 10, name
        assert cost[-1] == pytest.approx(distances(servers, requests, server_of).sum(), rel=1e-12, abs=1e-12), name


@pytest.mark.filterwarnings("ignore::lxmatch.DeltaRangeWarning")
def test_delta_changes_the_run():
    servers, requests = uniform(5, 200, 200)
    a = lxmatch.online_match(servers, requests)
    b = lxmatch.online_match(servers, requests, delta=0.001)
    c = lxmatch.online_match(servers, requests, delta=0.15)
    assert np.array_equal(bits(a[0]), bits(b[0]))
    assert not np.array_equal(bits(a[0]), bits(c[0]))
    assert_matching(200, c[1], 200)


@pytest.mark.parametrize("n", [12, 300])  # a short call and one run on a worker thread
def test_promotion_past_last_level_is_a_python_exception(n):
    # Distances of this size are beyond every level's dual cap.
    servers, requests = uniform(7, n, n, scale=1e9)
    with pytest.raises(lxmatch.PromotionPastLastLevel,
                       match=r"^Request promoted past the last level: [0-9.e+]+,[0-9.e+]+$") as info:
        lxmatch.online_match(servers, requests)
    assert isinstance(info.value, RuntimeError)
    x, y = (float(v) for v in str(info.value).rsplit(": ", 1)[1].split(","))
    assert any(np.array_equal(r, [x, y]) for r in requests), "the message names a request"
    # The module is still usable afterwards.
    assert lxmatch.online_match([[0.0, 0.0]], [[3.0, 4.0]])[0].tolist() == [5.0]


# ---- optimum -----------------------------------------------------------------

def scipy_optimum(servers, requests):
    d = requests[:, None, :] - servers[None, :, :]
    cost = np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1])
    rows, cols = linear_sum_assignment(cost)
    return cost[rows, cols].sum()


def optimum_instances():
    rng = np.random.default_rng(2026)
    for case in range(60):
        n = int(rng.integers(1, 10))
        k = int(rng.integers(0, n + 1))
        if case % 3 == 0:  # grid points: ties and several optima
            yield f"grid-{case}", rng.integers(0, 4, (n, 2)).astype(float), rng.integers(0, 4, (k, 2)).astype(float)
        else:
            yield f"uniform-{case}", rng.uniform(0, 100, (n, 2)), rng.uniform(0, 100, (k, 2))
    yield "n=200", rng.uniform(0, 100, (200, 2)), rng.uniform(0, 100, (150, 2))
    yield "clustered", rng.normal(50, 0.01, (120, 2)), rng.normal(50, 0.01, (120, 2))


@pytest.mark.parametrize("name,servers,requests", list(optimum_instances()),
                         ids=[c[0] for c in optimum_instances()])
def test_optimum_agrees_with_scipy(name, servers, requests):
    cost, server_of, bound = lxmatch.optimum(servers, requests)
    k = len(requests)
    assert_matching(len(servers), server_of, k)
    assert 0.0 <= bound < 1e-6
    assert cost == pytest.approx(distances(servers, requests, server_of).sum(), rel=1e-12, abs=1e-12)
    expected = scipy_optimum(servers, requests)
    # scipy's own sum has a rounding error of a few ulps per term.
    slack = bound + 4 * k * np.finfo(float).eps * max(expected, 1.0)
    assert abs(cost - expected) <= slack, f"{cost!r} vs scipy {expected!r}, bound {bound!r}\n{servers!r}\n{requests!r}"


SOLVER_KEYWORDS = [dict(epsilon_scaling=e, bounded_pricing=b) for e in (False, True) for b in (False, True)] + [
    dict(adaptive_seeds=True), dict(epsilon_scaling=True, bounded_pricing=True, adaptive_seeds=True)]


def test_optimum_solver_keywords_keep_the_certified_optimum():
    # Grid points (many optimal matchings) and continuous ones (one): every
    # keyword setting returns a certified optimum; without ties it is the
    # default's matching and cost, bit for bit.
    rng = np.random.default_rng(2027)
    grids = [(rng.integers(0, 6, (300, 2)).astype(float), rng.integers(0, 6, (300, 2)).astype(float))
             for _ in range(3)]
    uniform = (rng.uniform(0, 100, (400, 2)), rng.uniform(0, 100, (300, 2)))
    changed = {"epsilon_scaling": False, "bounded_pricing": False}
    for case, (servers, requests) in enumerate(grids + [uniform]):
        expected = scipy_optimum(servers, requests)
        base = lxmatch.optimum(servers, requests)
        runs = {}
        for kw in SOLVER_KEYWORDS:
            cost, server_of, bound = lxmatch.optimum(servers, requests, **kw)
            assert_matching(len(servers), server_of, len(requests))
            assert cost == pytest.approx(distances(servers, requests, server_of).sum(), rel=1e-12)
            slack = bound + 4 * len(requests) * np.finfo(float).eps * expected
            assert abs(cost - expected) <= slack, kw
            runs[tuple(kw.get(key, False) for key in ("epsilon_scaling", "bounded_pricing", "adaptive_seeds"))] = (
                cost, server_of)
        if case == len(grids):
            for cost, server_of in runs.values():
                assert cost == base[0] and np.array_equal(server_of, base[1])
        else:
            assert np.array_equal(runs[(False, False, False)][1], base[1])
            # Each keyword reaches the solver: on these ties it picks other
            # optimal matchings (epsilon scaling alone, and bounded pricing
            # on top of it).
            changed["epsilon_scaling"] |= not np.array_equal(runs[(True, False, False)][1], base[1])
            changed["bounded_pricing"] |= not np.array_equal(runs[(True, True, False)][1],
                                                             runs[(True, False, False)][1])
    assert changed == {"epsilon_scaling": True, "bounded_pricing": True}
    # Keyword-only, so that a positional flag cannot land on the wrong one.
    with pytest.raises(TypeError):
        lxmatch.optimum(uniform[0], uniform[1], True)


# ---- greedy ------------------------------------------------------------------

def reference_greedy(servers, requests):
    free = np.ones(len(servers), dtype=bool)
    server_of, cost, total = [], [], 0.0
    for r in requests:
        d = servers - r
        dist = np.sqrt(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1])
        dist[~free] = np.inf
        s = int(np.argmin(dist))  # the first of equal minima: the lower index
        free[s] = False
        total = total + dist[s]
        server_of.append(s)
        cost.append(total)
    return np.array(cost), np.array(server_of, dtype=np.int64)


@pytest.mark.parametrize("seed,grid", [(1, False), (2, False), (3, True), (4, True)])
def test_greedy_takes_the_nearest_free_server(seed, grid):
    rng = np.random.default_rng(seed)
    n, k = 150, 140
    if grid:  # many exact ties
        servers, requests = rng.integers(0, 6, (n, 2)).astype(float), rng.integers(0, 6, (k, 2)).astype(float)
    else:
        servers, requests = rng.uniform(0, 100, (n, 2)), rng.uniform(0, 100, (k, 2))
    cost, server_of = lxmatch.greedy(servers, requests)
    ref_cost, ref_server_of = reference_greedy(servers, requests)
    assert np.array_equal(server_of, ref_server_of)
    assert np.array_equal(bits(cost), bits(ref_cost))
    assert lxmatch.greedy(np.zeros((0, 2)), np.zeros((0, 2)))[0].shape == (0,)


# ---- bad input ---------------------------------------------------------------

GOOD = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 0.5]])
ONLINE = lambda s, r: lxmatch.online_match(s, r)  # noqa: E731
FUNCTIONS = [pytest.param(ONLINE, id="online_match"),
             pytest.param(lxmatch.greedy, id="greedy"),
             pytest.param(lxmatch.optimum, id="optimum")]

# (case, servers, requests, message pattern)
BAD_INPUT = [
    ("1-d servers", np.zeros(4), GOOD, r"servers must have shape \(m, 2\), got shape \(4,\)"),
    ("empty list", [], GOOD[:0], r"servers must have shape \(m, 2\), got shape \(0,\)"),
    ("three columns", GOOD, np.zeros((2, 3)), r"requests must have shape \(m, 2\), got shape \(2, 3\)"),
    ("3-d requests", GOOD, np.zeros((1, 2, 2)), r"requests must have shape \(m, 2\), got shape \(1, 2, 2\)"),
    ("scalar", 5.0, GOOD, r"servers must have shape \(m, 2\), got shape \(\)"),
    ("ragged list", [[0.0, 1.0], [2.0]], GOOD[:1], r"servers cannot be converted to an array: .*inhomogeneous"),
    ("complex", GOOD.astype(complex), GOOD, r"servers must hold real numbers, got dtype complex128"),
    ("strings", GOOD, np.array([["1", "2"]]), r"requests must hold real numbers, got dtype <U1"),
    ("objects", GOOD, np.array([[None, 1.0]], dtype=object), r"requests must hold real numbers, got dtype object"),
    ("bool", GOOD.astype(bool), GOOD, r"servers must hold real numbers, got dtype bool"),
    ("nan server", np.array([[0.0, 0.0], [np.nan, 1.0]]), GOOD[:1], r"servers\[1, 0\] is not finite: nan"),
    ("inf request", GOOD, np.array([[0.0, -np.inf]]), r"requests\[0, 1\] is not finite: -inf"),
    ("huge request", GOOD, np.array([[0.0, 0.0], [2e150, 0.0]]), r"requests\[1, 0\] is too large: 2e\+150"),
    ("more requests", GOOD[:2], GOOD, r"more requests than servers: 3 requests, 2 servers"),
    ("requests, no servers", np.zeros((0, 2)), GOOD[:1], r"more requests than servers: 1 requests, 0 servers"),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case,servers,requests,message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_a_value_error(function, case, servers, requests, message):
    with pytest.raises(ValueError, match=message):
        function(servers, requests)


# (delta, exception, message): a delta that is not a real number is a
# TypeError, a real number the matcher cannot use a ValueError.
BAD_DELTA = [
    (0.0, ValueError, r"delta must be a positive finite number, got 0\.0$"),
    (-0.001, ValueError, r"delta must be a positive finite number, got -0\.001$"),
    (float("nan"), ValueError, r"delta must be a positive finite number, got nan$"),
    (float("inf"), ValueError, r"delta must be a positive finite number, got inf$"),
    (1e-310, ValueError, r"delta 1e-310 is too small: the level count .* \(delta must lie in \[1\.2362e-309, 0\.2\]\)$"),
    (0.21, ValueError, r"delta 0\.21 is too large: the level bound .* is not defined there"),
    (0.5, ValueError, r"delta 0\.5 is too large"),
    ("0.001", TypeError, r"delta must be a real number, got str$"),
    (None, TypeError, r"delta must be a real number, got NoneType$"),
    (0.001j, TypeError, r"delta must be a real number, got complex$"),
    (np.complex128(0.001), TypeError, r"delta must be a real number, got complex128$"),
    ([0.001], TypeError, r"delta must be a real number, got list$"),
]


@pytest.mark.parametrize("delta,error,message", BAD_DELTA, ids=[repr(c[0]) for c in BAD_DELTA])
def test_bad_delta_is_refused(delta, error, message):
    with pytest.raises(error, match=message):
        lxmatch.online_match(GOOD, GOOD, delta=delta)


@pytest.mark.filterwarnings("ignore::lxmatch.DeltaRangeWarning")
def test_real_numbers_of_other_types_are_a_delta():
    servers, requests = uniform(8, 60, 60)
    expected = lxmatch.online_match(servers, requests, delta=0.125)[0]
    for delta in (np.float64(0.125), np.float32(0.125), fractions.Fraction(1, 8)):
        assert np.array_equal(bits(lxmatch.online_match(servers, requests, delta=delta)[0]), bits(expected))
    # An int is a real number too: refused for its value, not its type.
    with pytest.raises(ValueError, match="delta 1.0 is too large"):
        lxmatch.online_match(servers, requests, delta=1)


def test_no_memory_for_the_float64_copy_is_a_memory_error():
    # A view without memory of its own; its float64 copy would need 2**62 bytes.
    for dtype in (np.float32, np.float64):
        huge = np.broadcast_to(dtype(1.0), (2**58, 2))
        for function in (ONLINE, lxmatch.greedy, lxmatch.optimum):
            with pytest.raises(MemoryError):
                function(huge, GOOD[:0])


def test_largest_coordinates_are_served():
    servers = np.array([[0.0, 0.0], [1e150, -1e150], [-1e150, 1e150]])
    requests = servers[:2] * 0.5
    cost, server_of, bound = lxmatch.optimum(servers, requests)
    assert_matching(3, server_of, 2)
    assert cost == pytest.approx(scipy_optimum(servers, requests), rel=1e-12)
    assert lxmatch.greedy(servers, requests)[1].tolist() == [0, 1]


# ---- signals -----------------------------------------------------------------

# A child process runs one long call on its main thread and reports how it
# ended; the test sends it SIGINT while the call runs.
INTERRUPTED_CALL = r"""
import sys
import numpy as np
import lxmatch

function, family, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(7)
if family == "clustered":
    centres = rng.uniform(0, 100, (5, 2))
    servers, requests = (centres[rng.integers(0, 5, n)] + rng.normal(0, 0.5, (n, 2)) for _ in range(2))
else:  # every point on one spot: each request ties with every free server
    servers = requests = np.full((n, 2), 7.5)
print("calling", flush=True)
try:
    getattr(lxmatch, function)(servers, requests)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # Nothing of the abandoned call is left behind: the module works on.
    assert lxmatch.online_match([[0.0, 0.0]], [[3.0, 4.0]])[0].tolist() == [5.0]
    assert lxmatch.optimum(servers[:300], requests[:300])[1].shape == (300,)
    print("usable", flush=True)
"""

# (function, family, n): calls that run for 15 s or more in the Release build.
LONG_CALLS = [("online_match", "clustered", 40000), ("optimum", "clustered", 20000),
              ("greedy", "coincident", 60000)]


@pytest.mark.parametrize("function,family,n", LONG_CALLS, ids=[c[0] for c in LONG_CALLS])
def test_ctrl_c_interrupts_a_long_call(function, family, n):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL, function, family, str(n)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n", child.stderr.read()
        time.sleep(0.5)  # into the C++ work
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
        waited = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.split() == ["interrupted", "usable"], out + err
    assert child.returncode == 0, err
    # Without the checks the call would end at its natural end, well past
    # this bound (which leaves room for the sanitizer build).
    assert waited < 8.0, f"KeyboardInterrupt came {waited:.1f} s after SIGINT"


def test_a_signal_handler_that_returns_lets_the_call_go_on():
    servers, requests = uniform(41, 3000, 3000)
    expected = lxmatch.online_match(servers, requests)
    expected_part = lxmatch.optimum(servers[:300], requests[:300])[0]
    handled = []

    def handler(signum, frame):
        # The module called again from the handler, while the call waits.
        handled.append((time.monotonic(), lxmatch.optimum(servers[:300], requests[:300])[0]))

    previous = signal.signal(signal.SIGUSR1, handler)
    timers = [threading.Timer(t, os.kill, (os.getpid(), signal.SIGUSR1)) for t in (0.02, 0.04)]
    try:
        for t in timers:
            t.start()
        got = lxmatch.online_match(servers, requests)
        returned = time.monotonic()
    finally:
        for t in timers:
            t.join()
        signal.signal(signal.SIGUSR1, previous)
    assert handled and handled[0][0] < returned, "the handler did not run during the call"
    assert all(part == expected_part for _, part in handled)
    assert np.array_equal(bits(got[0]), bits(expected[0]))
    assert np.array_equal(got[1], expected[1]) and got[2] == expected[2]


def test_a_forked_child_runs_long_calls():
    script = r"""
import os
import numpy as np
import lxmatch
servers, requests = np.random.default_rng(5).uniform(0, 100, (2, 400, 2))
expected = lxmatch.optimum(servers, requests)[0]  # the parent's worker thread exists now
pid = os.fork()
if pid == 0:
    os._exit(0 if lxmatch.optimum(servers, requests)[0] == expected else 3)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout == "0\n", done.stdout + done.stderr


# ---- threads -----------------------------------------------------------------

def test_two_threads_at_once_give_the_sequential_results():
    jobs = [uniform(seed, 1500, 1500) for seed in (21, 22)]
    expected = [lxmatch.online_match(s, r) for s, r in jobs]
    expected_opt = [lxmatch.optimum(s, r) for s, r in jobs]
    results = [None, None]
    errors = []
    start = threading.Barrier(2)

    def work(i):
        try:
            start.wait()
            s, r = jobs[i]
            results[i] = (lxmatch.online_match(s, r), lxmatch.optimum(s, r), lxmatch.greedy(s, r))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for i in range(2):
        (cost, server_of, handover), opt, _ = results[i]
        assert np.array_equal(bits(cost), bits(expected[i][0]))
        assert np.array_equal(server_of, expected[i][1]) and handover == expected[i][2]
        assert opt[0] == expected_opt[i][0] and np.array_equal(opt[1], expected_opt[i][1])


# ---- documentation -----------------------------------------------------------

def test_docstrings_name_the_results():
    assert "Online minimum-cost bipartite matching" in lxmatch.__doc__
    for name, words in [("online_match", ["cost", "server_of", "handover", "delta"]),
                        ("greedy", ["cost", "server_of"]),
                        ("optimum", ["cost", "server_of", "error_bound"])]:
        doc = getattr(lxmatch, name).__doc__
        assert doc.startswith(name + "("), doc
        assert all(w in doc for w in words), name
    assert "promoted past" in lxmatch.PromotionPastLastLevel.__doc__


def test_documented_example_runs(tmp_path, monkeypatch):
    from conftest import ROOT
    page = (ROOT / "docs" / "python.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", page, flags=re.S)
    assert len(blocks) == 1, "the Python page has one example"
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    exec(compile(blocks[0], "docs/python.md example", "exec"), {})
    assert (tmp_path / "ratio.png").stat().st_size > 0


# ---- warnings ----------------------------------------------------------------

def test_too_fine_coordinates_warn_with_the_line_lx_run_writes(lx_binary, tmp_path):
    servers, requests = uniform(7, 300, 300, scale=1e-6)
    with pytest.warns(lxmatch.CoordinateScaleWarning) as record:
        lxmatch.online_match(servers, requests)
    assert len(record) == 1 and issubclass(lxmatch.CoordinateScaleWarning, UserWarning)
    assert record[0].filename == __file__  # points at the caller's line
    message = str(record[0].message)
    assert message.startswith("online_match: coordinates too fine"), message
    point_file = tmp_path / "fine.csv"
    point_file.write_text("server_x,server_y,request_x,request_y\n" + "".join(
        f"{s[0]!r},{s[1]!r},{r[0]!r},{r[1]!r}\n" for s, r in zip(servers, requests)))
    done = subprocess.run([lx_binary, "run", point_file, "--quiet", "--out", tmp_path / "out.csv"],
                          capture_output=True, text=True, check=True)
    assert done.stderr == f"Warning: {point_file}: " + message[len("online_match: "):] + "\n"


# (delta, whether it warns): the matcher has at most two levels from 1/9 on.
DELTA_RANGE = [(0.001, False), (0.11, False), (0.112, True), (0.15, True), (fractions.Fraction(1, 8), True)]


@pytest.mark.parametrize("delta,warns", DELTA_RANGE, ids=[repr(c[0]) for c in DELTA_RANGE])
def test_delta_outside_the_meaningful_range_warns(delta, warns):
    servers, requests = uniform(8, 80, 80)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        lxmatch.online_match(servers, requests, delta=delta)
    assert [w.category for w in record] == ([lxmatch.DeltaRangeWarning] if warns else []), \
        [str(w.message) for w in record]
    if warns:
        assert "leaves the matcher two levels (L = 0" in str(record[0].message)
        assert record[0].filename == __file__


def test_a_warning_made_an_error_stops_the_call():
    fine = uniform(9, 80, 80, scale=1e-7)
    plain = uniform(9, 80, 80)
    for category, (servers, requests), delta in [(lxmatch.CoordinateScaleWarning, fine, 0.001),
                                                 (lxmatch.DeltaRangeWarning, plain, 0.15)]:
        with warnings.catch_warnings():
            warnings.simplefilter("error", category)
            with pytest.raises(category):
                lxmatch.online_match(servers, requests, delta=delta)

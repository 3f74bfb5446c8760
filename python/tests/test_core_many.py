"""simulate_many: the results of serial calls, in input order, whatever the
number of threads."""

import numpy as np
import pytest

import tavix
from core_support import same_result


@pytest.fixture(scope="module")
def varied(shared_dir):
    """Inputs with varied parameters, solvers and schedules."""
    base = tavix.read_workdir(shared_dir / "scenarios" / "ld_multi", "clock")
    rng = np.random.default_rng(7)
    runs = []
    for i in range(24):
        inp = base.copy()
        inp.params = base.params * rng.uniform(0.8, 1.25, base.params.shape)
        inp.solver = ["ode45", "ode15s", "ode23s", "ode113"][i % 4]
        if i % 3 == 0:
            inp.param_changes = [tavix.ParamChange(12, 6, 30, 0.5, "f")]
        if i % 5 == 0:
            inp.state_changes = [tavix.StateChange(1, 10, 2, "a")]
        runs.append(inp)
    return runs


@pytest.fixture(scope="module")
def serial(varied):
    return [tavix.simulate(inp, 48) for inp in varied]


@pytest.mark.parametrize("threads", [1, 3, 8, 0, None])
def test_same_as_serial_in_order(varied, serial, threads):
    got = tavix.simulate_many(varied, 48, threads=threads)
    assert len(got) == len(serial)
    for i, (g, s) in enumerate(zip(got, serial)):
        assert same_result(g, s), f"run {i} differs"


def test_tmax_per_input(varied):
    tmaxes = [12 + 6 * (i % 4) for i in range(len(varied))]
    got = tavix.simulate_many(varied, tmaxes, threads=4)
    for g, inp, t in zip(got, varied, tmaxes):
        assert same_result(g, tavix.simulate(inp, t))
    with pytest.raises(tavix.Error, match="tmax: 2 end times for 24 inputs"):
        tavix.simulate_many(varied, [1, 2], threads=2)


def _with_failures(varied):
    runs = [inp.copy() for inp in varied[:8]]
    for k in (5, 2):
        runs[k].params = runs[k].params[:60]
    return runs


def test_failure_raises_the_first_by_position(varied):
    runs = _with_failures(varied)
    with pytest.raises(tavix.Error) as err:
        tavix.simulate_many(runs, 24, threads=4)
    assert err.value.index == 2
    with pytest.raises(tavix.Error) as one:
        tavix.simulate(runs[2], 24)
    assert str(err.value) == str(one.value)


def test_failures_returned_in_place(varied):
    runs = _with_failures(varied)
    got = tavix.simulate_many(runs, 24, threads=3, errors="return")
    for i, g in enumerate(got):
        if i in (2, 5):
            assert isinstance(g, tavix.Error) and g.index == i
        else:
            assert same_result(g, tavix.simulate(runs[i], 24))
    with pytest.raises(tavix.Error, match='errors = "ignore": must be "raise" or "return"'):
        tavix.simulate_many(runs, 24, errors="ignore")


def test_bad_input_is_refused_before_any_run(varied):
    runs = [inp.copy() for inp in varied[:3]]
    runs[1].states = None
    with pytest.raises(tavix.Error, match="Inputs.states"):
        tavix.simulate_many(runs, 24)


@pytest.mark.parametrize("threads", [-1, 2.5, "4", True])
def test_threads_is_a_count(varied, threads):
    with pytest.raises(tavix.Error, match=r"threads = .*: must be a whole number >= 0"):
        tavix.simulate_many(varied[:2], 12, threads=threads)


def test_empty_list():
    assert tavix.simulate_many([], 24) == []


def test_other_threads_run_meanwhile(varied):
    """The GIL is released: a Python thread keeps running during the call."""
    import threading
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        tavix.simulate_many(varied * 2, 120, threads=2)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 5


def test_progress_reports_every_run(varied):
    seen = []
    tavix.simulate_many(varied, 24, threads=4, progress=lambda done, total: seen.append(
        (done, total)))
    assert seen == [(k, len(varied)) for k in range(1, len(varied) + 1)]


def test_interrupt_stops_the_call(varied):
    """A signal handler's exception (Ctrl-C's KeyboardInterrupt) ends a long
    call early; the workers are joined before it returns."""
    import signal
    import time

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        t0 = time.perf_counter()
        with pytest.raises(Stop):
            tavix.simulate_many(varied * 40, 240, threads=1)    # about 10 s of work
        assert time.perf_counter() - t0 < 3
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_simulate_from_python_threads(varied, serial):
    """simulate itself releases the GIL: Python threads calling it at once get
    the serial results."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=6) as pool:
        got = list(pool.map(lambda inp: tavix.simulate(inp, 48), varied))
    assert all(same_result(g, s) for g, s in zip(got, serial))


def test_interrupt_stops_a_single_run(varied):
    """Ctrl-C (here a SIGALRM handler's exception) stops one long simulate
    call too, and the exception comes out of the call; the module is usable
    at once afterwards."""
    import signal
    import time

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop()

    long = varied[0].copy()
    long.solver, long.relt, long.abst, long.outputs = "ode45", 1e-10, 1e-12, [1]
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        t0 = time.perf_counter()
        with pytest.raises(Stop):
            tavix.simulate(long, 1e5)    # 3 million steps: about 5 s of work
        assert time.perf_counter() - t0 < 3
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert tavix.simulate(varied[0], 24).outcome == "complete"

"""The limit-cycle search from a seed, in-process."""

import numpy as np
import pytest

import tavix
from core_support import same_result

FOUND = "Limit cycle found successfully!"
NOT_CONVERGED = "BVS does not converge! Using seed instead."
NOT_FOUND = "Limit cycle not found! Using seed instead."


@pytest.fixture(scope="module")
def seeded(shared_dir):
    return tavix.read_workdir(shared_dir / "scenarios" / "bvp_seed", "clock")


def test_workdir_seed_is_read_and_left(seeded, shared_dir):
    src = shared_dir / "scenarios" / "bvp_seed"
    assert np.array_equal(seeded.seed_time, np.loadtxt(src / "Time.txt"))
    assert np.array_equal(seeded.seed_data, np.loadtxt(src / "Data.txt"))
    assert (src / "Time.txt").is_file() and (src / "Data.txt").is_file()


def test_found_cycle_is_periodic(seeded):
    res = tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data)
    assert (res.outcome, res.message) == ("complete", FOUND)
    assert res.time[0] == seeded.seed_time[0] and res.time[-1] == seeded.seed_time[-1]
    assert np.all(np.diff(res.time) > 0)
    scale = np.maximum(np.abs(res.data).max(axis=0), 1e-3)
    assert np.max(np.abs(res.data[0] - res.data[-1]) / scale) < 1e-6
    # the same search as a run of the inputs with solver "bvp4c"
    assert same_result(res, tavix.simulate(seeded, 24))


def test_seed_from_a_simulation(shared_dir):
    """Ten entrained days from the scenario's start give a seed for the last
    day whose cycle matches the reference orbit."""
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ld1212_10d", "clock")
    inp.outputs = list(tavix._values.STATE_CODES)
    run = tavix.simulate(inp, 240)
    last = run.time >= 216
    t = np.linspace(216, 240, 97)
    seed = np.column_stack([np.interp(t, run.time[last], run.data[last, j])
                            for j in range(run.data.shape[1])])
    with pytest.raises(tavix.Error, match="value for NMax is not set"):
        tavix.limit_cycle(inp, t - 216, seed)            # as the program without NMax
    res = tavix.limit_cycle(inp, t - 216, seed, nmax=2000)
    assert res.message == FOUND
    ref = np.loadtxt(shared_dir / "scenarios" / "bvp_seed" / "ref_states.txt")
    at = np.array([np.interp(ref[:, 0], res.time, res.data[:, j]) for j in range(17)]).T
    # linear interpolation between mesh points costs up to 1% at the fast
    # turns; a column taken as the wrong state would be off by its whole size
    scale = np.maximum(np.abs(ref[:, 1:]).max(axis=0), 1e-3)
    assert np.max(np.abs(at - ref[:, 1:]) / scale) < 0.02


@pytest.mark.parametrize("change,message", [
    (dict(nmax="5"), NOT_CONVERGED),                 # too few mesh points
    (dict(outputs=list(range(1, 17))), NOT_FOUND),   # 16 columns cannot be the 17 states
])
def test_search_that_fails_gives_the_seed_back(seeded, change, message):
    inp = seeded.copy()
    for k, v in change.items():
        setattr(inp, k, v)
    seed_data = seeded.seed_data[:, :len(inp.outputs)]
    res = tavix.limit_cycle(inp, seeded.seed_time, seed_data)
    assert (res.outcome, res.message) == ("seed", message)
    assert np.array_equal(res.time, seeded.seed_time)
    assert np.array_equal(res.data, seed_data)


def test_seed_is_checked_at_the_boundary(seeded):
    with pytest.raises(tavix.Error, match="Inputs.seed_data: must be a 2-D table"):
        tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data.reshape(-1)[:5])


def test_tolerance_brings_the_cycle_closer_to_the_true_one(seeded, shared_dir):
    """rel_tol and abs_tol reach the search: at 1e-6 the cycle's ends lie far
    closer to the reference orbit than at the program's 1e-3; the defaults are
    the program's; a bad value is refused naming it."""
    ref = np.loadtxt(shared_dir / "scenarios" / "bvp_seed" / "ref_states.txt")
    scale = np.maximum(np.abs(ref[:, 1:]).max(axis=0), 1e-3)

    def distance(res):
        assert res.message == FOUND
        return max(np.max(np.abs(res.data[0] - ref[0, 1:]) / scale),
                   np.max(np.abs(res.data[-1] - ref[-1, 1:]) / scale))

    loose = tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data)
    assert same_result(loose, tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data,
                                                rel_tol=1e-3, abs_tol=1e-6))
    tight = tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data,
                              rel_tol=1e-6, abs_tol=1e-9)
    assert distance(tight) < distance(loose) / 100
    assert len(tight.time) > len(loose.time)
    with pytest.raises(tavix.Error, match=r"limit-cycle search's rel_tol = -1: must be"):
        tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data, rel_tol=-1)
    with pytest.raises(tavix.Error, match=r"abs_tol: must be a number \(got '1e-9'\)"):
        tavix.limit_cycle(seeded, seeded.seed_time, seeded.seed_data, abs_tol="1e-9")

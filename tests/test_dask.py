"""Dask: lazy arrays block by block, and many models over a real cluster of worker processes."""

import os
import resource
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import run_python
from power2ld import _dask, light_curve, transit, transits

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

SYSTEM = (0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)


def test_numpy_users_never_import_dask():
    out = run_python(textwrap.dedent("""
        import sys
        import numpy as np
        import power2ld
        t = np.linspace(-0.1, 0.1, 1000)
        power2ld.transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)
        power2ld.light_curve(t + 0.5, 0.1, 0.7, 0.6)
        power2ld.transits(dict(t0=[0.0], per=[3.0], rprs=[0.1], a=[8.0], inc=[87.0], c1=[0.7],
                               c2=[0.6]), t)
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "distributed")))
    """))
    assert out.strip() == "[]"


def test_dask_arrays_give_lazy_arrays_with_the_same_chunks():
    t = np.linspace(-0.2, 0.2, 60_000)
    lazy_t = da.from_array(t, chunks=15_000)
    got = transit(lazy_t, *SYSTEM)
    assert isinstance(got, da.Array) and got.chunks == lazy_t.chunks and got.dtype == np.float64
    np.testing.assert_array_equal(got.compute(), transit(t, *SYSTEM))
    d = np.abs(np.linspace(-1.2, 1.2, 40_000)).reshape(200, 200)
    lazy_d = da.from_array(d, chunks=(50, 100))
    got = light_curve(lazy_d, 0.1, 0.7, 0.6)
    assert got.chunks == lazy_d.chunks
    np.testing.assert_array_equal(got.compute(), light_curve(d, 0.1, 0.7, 0.6))
    with pytest.raises(ValueError, match="rprs"):  # parameters are checked at once
        light_curve(lazy_d, -0.1, 0.7, 0.6)


def params_table(rows, seed=0):
    rng = np.random.default_rng(seed)
    return dict(t0=rng.uniform(-0.01, 0.01, rows), per=rng.uniform(2.0, 5.0, rows),
                rprs=rng.uniform(0.05, 0.2, rows), a=rng.uniform(6.0, 15.0, rows),
                inc=rng.uniform(86.0, 90.0, rows), c1=rng.uniform(0.3, 0.8, rows),
                c2=rng.uniform(0.3, 1.2, rows), ecc=rng.uniform(0.0, 0.3, rows),
                w=rng.uniform(0.0, 360.0, rows))


def test_transits_rows_are_transit_bit_for_bit_in_every_input_form():
    params = params_table(12)
    t = np.linspace(-0.2, 0.2, 3000)
    want = np.array([transit(t, *(params[n][i] for n in ("t0", "per", "rprs", "a", "inc", "c1",
                                                         "c2", "ecc", "w")))
                     for i in range(12)])
    np.testing.assert_array_equal(transits(params, t, client=False), want)
    structured = np.rec.fromarrays(list(params.values()), names=list(params))
    np.testing.assert_array_equal(transits(structured, t, client=False), want)
    pandas = pytest.importorskip("pandas")
    np.testing.assert_array_equal(transits(pandas.DataFrame(params), t, client=False), want)
    per_row = np.tile(t, (12, 1))
    np.testing.assert_array_equal(transits(params, per_row, client=False), want)
    circular = {k: v for k, v in params.items() if k not in ("ecc", "w")}
    assert transits(circular, t, client=False).shape == (12, 3000)


@pytest.mark.parametrize("params, t, match", [
    ({"t0": [0.0]}, np.zeros(3), "lacks"),
    (dict(params_table(3), rprs=[0.1, 0.1]), np.zeros(3), "rprs"),
    (params_table(3), np.zeros((2, 3)), "shape"),
    ([1, 2, 3], np.zeros(3), "mapping"),
])
def test_transits_refuses_bad_tables(params, t, match):
    with pytest.raises((ValueError, TypeError), match=match):
        transits(params, t, client=False)


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None, memory_limit="2GiB") as cluster:
        with distributed.Client(cluster) as client:
            yield cluster, client


def test_on_a_cluster_the_numbers_are_the_local_ones(cluster):
    _, client = cluster
    params = params_table(40, seed=1)
    t = np.linspace(-0.3, 0.3, 5000)
    local = transits(params, t, client=False)
    np.testing.assert_array_equal(transits(params, t, client=client), local)
    np.testing.assert_array_equal(transits(params, t), local)  # the default client
    lazy = transit(da.from_array(t, chunks=1000), *SYSTEM)
    np.testing.assert_array_equal(lazy.compute(), transit(t, *SYSTEM))
    # each row its own times, some masked: batches of rows of different lengths
    rng = np.random.default_rng(3)
    own = np.ma.MaskedArray(t + rng.uniform(-0.01, 0.01, (40, 1)),
                            mask=rng.random((40, t.size)) < rng.uniform(0, 1, (40, 1)))
    local = transits(params, own, client=False, exp_time=0.01, supersample=3)
    got = transits(params, own, client=client, exp_time=0.01, supersample=3)
    np.testing.assert_array_equal(np.ma.getmaskarray(got), np.ma.getmaskarray(own))
    np.testing.assert_array_equal(np.ma.getdata(got), np.ma.getdata(local))


def test_a_task_in_a_worker_uses_one_thread_and_the_lock_is_released(cluster):
    _, client = cluster
    assert client.submit(_dask.task_threads, None, pure=False).result() == 1
    assert client.submit(_dask.task_threads, 3, pure=False).result() == 3
    t = da.linspace(-1.5, 1.5, 4_000_000, chunks=500_000)
    transit(t, *SYSTEM, max_err=1e-10).sum().compute()
    logs = "\n".join(line for lines in client.get_worker_logs().values() for _, line in lines)
    assert "unresponsive" not in logs


def test_a_worker_killed_mid_computation_is_replaced_and_the_result_is_whole(cluster, monkeypatch):
    cluster_, client = cluster
    monkeypatch.setattr(_dask, "BATCH_POINTS", 20_000)  # many small tasks
    params = params_table(400, seed=2)
    t = np.linspace(-0.3, 0.3, 20_000)
    local = transits(params, t, client=False, max_err=1e-10)
    result = {}
    workers = set(client.scheduler_info()["workers"])
    worker = sorted(workers)[0]

    def run():
        start = time.perf_counter()
        try:
            result["flux"] = transits(params, t, client=client, max_err=1e-10)
        except Exception as error:  # reported below, in the test's own thread
            result["error"] = error
        result["seconds"] = time.perf_counter() - start

    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(0.3)
    try:  # the process dies mid-task (so the call itself fails); its nanny starts a new one
        client.run(os._exit, 1, workers=[worker])
    except Exception:
        pass
    thread.join(timeout=300)
    assert "error" not in result, result.get("error")
    np.testing.assert_array_equal(result["flux"], local)
    assert result["seconds"] > 0.3  # the kill came in the middle
    client.wait_for_workers(2, timeout=60)
    assert worker not in set(client.scheduler_info()["workers"])


def test_twenty_million_times_keep_each_worker_within_its_chunks(cluster):
    _, client = cluster

    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    before = client.run(peak_mb)
    t = da.linspace(-1.5, 1.5, 20_000_000, chunks=1_000_000)  # 20 chunks of 8 MB
    dimmest = transit(t, *SYSTEM).min().compute()
    after = client.run(peak_mb)
    assert 0.98 < dimmest < 0.99
    # the whole array of times and fluxes would be 320 MB; a worker holds a few chunks at once
    for address, mb in after.items():
        assert mb - before.get(address, mb) < 120, (before, after)

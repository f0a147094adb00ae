"""The README's Dask recipe, run on a local cluster of two worker processes:
a program built once on the client prices a Dask DataFrame, and every price
equals the one a single process gives."""

import math
import os
import random

import pytest

from engine_model import ATTRIBUTE_NAMES, random_demand, random_model, same_outcome

# The sanitizer pass preloads its runtime into every process it starts; the
# cluster's worker processes and their numeric libraries are left to the plain pass.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("a cluster of worker processes is tested without the sanitizer runtime", allow_module_level=True)

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")


# The recipe, as the README gives it.
def price_partition(frame, program):
    # Each column as a numpy array: numbers and dates are read in place, object
    # columns value by value (None is a missing attribute).
    prices = program.execute_table({name: frame[name].to_numpy() for name in frame.columns})
    return pd.Series(np.asarray(prices), index=frame.index, name="price")


def worker_pid(frame):
    return pd.Series([os.getpid()] * len(frame), index=frame.index, dtype="int64")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster:
        with distributed.Client(cluster, timeout="60s") as client:
            client.wait_for_workers(2, timeout=120)
            yield client


def test_dask_dataframe_priced_on_two_worker_processes(cluster):
    rng = random.Random(16)
    model = random_model(rng, max_procedures=40)
    program = model.build()
    specs = [random_demand(rng) for _ in range(3000)]
    frame = pd.DataFrame({
        "date": [s.date for s in specs],
        "quantity": [s.quantity for s in specs],
        "start_date": [s.start_date for s in specs],
        **{name: pd.Series([s.attrs.get(name) for s in specs], dtype=object) for name in ATTRIBUTE_NAMES},
    })
    # Attribute columns mix numbers, texts, durations, dates and references:
    # Dask would otherwise turn such object columns into texts.
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(frame, npartitions=6)

    for shipped in (program, cluster.scatter(program, broadcast=True)):
        prices = ddf.map_partitions(price_partition, shipped, meta=("price", "float64"))
        distributed_prices = cluster.compute(prices).result(timeout=240)
        expected = program.execute_many([s.build() for s in specs], math.nan)
        assert list(distributed_prices.index) == list(range(len(specs)))
        assert all(same_outcome(a, b) for a, b in zip(distributed_prices.tolist(), expected))

    pids = cluster.compute(ddf.map_partitions(worker_pid, meta=("pid", "int64"))).result(timeout=240)
    assert os.getpid() not in set(pids)

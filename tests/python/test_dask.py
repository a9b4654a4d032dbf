"""kelvane.dask.DaskMLPRegressor on a LocalCluster of two worker processes."""

import os
import pickle
import signal
import time

import numpy as np
import pytest
from sklearn.base import clone

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import kelvane  # noqa: E402
from kelvane.dask import DaskMLPRegressor  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, size=(900, 3))
    y = np.sin(X[:, 0]) * X[:, 1] + 0.5 * X[:, 2] ** 2
    return X, y, da.from_array(X, chunks=(200, 3)), da.from_array(y, chunks=200)


def _tasks_on_scheduler(client):
    """Tasks the scheduler still holds, once releases have gone through."""
    for _ in range(100):
        count = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
        if count == 0:
            break
        time.sleep(0.05)
    return count


def test_takes_the_local_full_batch_steps(client, data):
    X, y, dX, dy = data
    remote, local = [], []
    model = DaskMLPRegressor(
        (6,), random_state=0, max_iter=6, tol=0.0, n_init=1, callback=lambda r: remote.append(r.mse)
    ).fit(dX, dy)
    reference = kelvane.MLPRegressor(
        (6,),
        random_state=0,
        max_iter=6,
        tol=0.0,
        n_init=1,
        batch_size=None,
        callback=lambda r: local.append(r.mse),
    ).fit(X, y)
    np.testing.assert_allclose(remote, local, rtol=1e-9)
    np.testing.assert_allclose(model.weights_, reference.weights_, rtol=1e-8, atol=1e-10)
    assert model.loss_curve_ == pytest.approx(reference.loss_curve_, rel=1e-9)
    # Lazy prediction, the fast path's numbers; R² computed on the cluster.
    lazy = model.predict(dX)
    assert isinstance(lazy, da.Array) and lazy.shape == (900,)
    np.testing.assert_allclose(
        lazy.compute(), kelvane.predict(model.layers_, model.weights_, X), rtol=0, atol=1e-13
    )
    assert model.score(dX, dy) == pytest.approx(reference.score(X, y), rel=1e-9)
    # The local twin pickles and predicts the same.
    twin = pickle.loads(pickle.dumps(model.to_local()))
    assert type(twin) is kelvane.MLPRegressor and "client" not in twin.get_params()
    np.testing.assert_array_equal(
        twin.predict(X), kelvane.predict(model.layers_, model.weights_, X)
    )
    assert _tasks_on_scheduler(client) == 0


@pytest.fixture(scope="module")
def large():
    # Enough rows (3,000, over a thousand) for the likelihood stop rule and
    # for full steps that form JᵀJ from every third row; chunks that cut
    # the rows at no multiple of three.
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, size=(3000, 3))
    y = np.sin(X[:, 0]) * X[:, 1] + 0.5 * X[:, 2] ** 2 + 0.05 * rng.normal(size=3000)
    w = rng.integers(0, 4, size=3000).astype(float)
    return X, y, w


@pytest.mark.parametrize(
    "settings",
    [
        dict(max_iter=5),
        dict(max_iter=5, alpha=0.5),
        dict(max_iter=50),
        dict(max_iter=50, alpha=0.1),
        dict(max_iter=50, weighted=True),
    ],
)
def test_the_local_steps_and_stop_rules_on_larger_data(client, large, settings):
    X, y, w = large
    settings = dict(settings)
    sw = w if settings.pop("weighted", False) else None
    settings.update(random_state=0, batch_size=None, n_init=1)
    dX, dy = da.from_array(X, chunks=(700, 3)), da.from_array(y, chunks=700)
    dw = None if sw is None else da.from_array(sw, chunks=700)
    remote = DaskMLPRegressor((6,), **settings).fit(dX, dy, sample_weight=dw)
    local = kelvane.MLPRegressor((6,), **settings).fit(X, y, sample_weight=sw)
    assert remote.n_iter_ == local.n_iter_ and remote.stop_reason_ == local.stop_reason_
    np.testing.assert_allclose(remote.loss_curve_, local.loss_curve_, rtol=1e-9)
    np.testing.assert_allclose(remote.weights_, local.weights_, rtol=1e-8, atol=1e-10)
    assert remote.alpha_ == pytest.approx(local.alpha_, rel=1e-8)


def test_dask_dataframe_input_and_early_stopping(client, data):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    X, y, dX, dy = data
    frame = dd.from_pandas(pd.DataFrame(X, columns=["a", "b", "c"]), npartitions=3)
    target = dd.from_pandas(pd.Series(y), npartitions=3)
    model = DaskMLPRegressor(
        (6,), random_state=1, max_iter=40, early_stopping=True, validation_fraction=0.2
    ).fit(frame, target)
    assert list(model.feature_names_in_) == ["a", "b", "c"]
    assert len(model.validation_scores_) == model.n_iter_
    assert model.best_validation_score_ > 0.95
    assert model.score(frame, target) > 0.95
    np.testing.assert_allclose(
        model.predict(frame).compute(),
        kelvane.predict(model.layers_, model.weights_, X),
        atol=1e-13,
    )


def test_nan_partition_is_named(client, data):
    X, y, _, _ = data
    bad = X.copy()
    bad[450, 2] = np.nan
    with pytest.raises(ValueError, match=r"X contains NaN or infinity \(sample 450, input 2"):
        DaskMLPRegressor((4,), max_iter=3).fit(
            da.from_array(bad, chunks=(200, 3)), da.from_array(y, chunks=200)
        )
    assert _tasks_on_scheduler(client) == 0


def test_callback_stop_and_interrupt_release_the_data(client, data):
    _, _, dX, dy = data
    model = DaskMLPRegressor(
        (4,), random_state=0, max_iter=50, callback=lambda r: r.iteration >= 2
    ).fit(dX, dy)
    assert model.n_iter_ == 2 and model.stop_reason_ == "callback"
    assert _tasks_on_scheduler(client) == 0

    def interrupt(record):
        if record.iteration == 1:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        DaskMLPRegressor((4,), max_iter=50, callback=interrupt).fit(dX, dy)
    assert _tasks_on_scheduler(client) == 0


def test_bad_arguments_and_clone(client, data):
    X, y, dX, dy = data
    twin = clone(DaskMLPRegressor((3,), client=client))
    assert twin.client is client and twin.hidden_layer_sizes == (3,)
    with pytest.raises(ValueError, match="solver"):
        DaskMLPRegressor(solver="ceres").fit(dX, dy)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        DaskMLPRegressor().fit(dX, dy[:-1])
    model = DaskMLPRegressor((3,), max_iter=2).fit(dX, dy)
    with pytest.raises(ValueError, match="X has 2 features"):
        model.predict(dX[:, :2])


def test_a_killed_worker_costs_a_recomputation_not_the_fit(client, data):
    X, y, dX, dy = data
    pids = client.run(os.getpid)
    killed = []

    def kill_one(record):
        if record.iteration == 2 and not killed:
            victim = sorted(pids.values())[0]
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)

    model = DaskMLPRegressor((6,), random_state=0, max_iter=25, tol=0.0, callback=kill_one).fit(
        dX, dy
    )
    assert killed and model.n_iter_ == 25
    assert model.score(dX, dy) > 0.99
    client.wait_for_workers(2, timeout=60)


def test_numpy_in_numpy_out_and_a_fitted_model_pickles_and_saves(client, data, tmp_path):
    X, y, dX, dy = data
    model = DaskMLPRegressor((4,), random_state=0, max_iter=4, client=client).fit(dX, dy)
    expected = kelvane.predict(model.layers_, model.weights_, X)
    out = model.predict(X)
    assert isinstance(out, np.ndarray)
    np.testing.assert_array_equal(out, expected)
    assert model.score(X, y) == pytest.approx(model.score(dX, dy), rel=1e-9)
    # The client is a connection, not state: a copy finds the current one.
    twin = pickle.loads(pickle.dumps(model))
    assert twin.client is None
    np.testing.assert_array_equal(twin.predict(dX).compute(), expected)
    # Its file keeps the model's parameters, not the client's.
    model.save(tmp_path / "dask.npz")
    np.testing.assert_array_equal(kelvane.load(tmp_path / "dask.npz").predict(X), expected)


def test_a_time_limit_that_leaves_no_model_is_refused_and_releases_the_data(client, data):
    _, _, dX, dy = data
    # A limit that ends the fit in its first step (each round trip to the
    # cluster takes far longer): the start predicts no better than the
    # mean, so no model stands.
    model = DaskMLPRegressor((4,), random_state=0, max_iter=50, time_limit=1e-3)
    with pytest.raises(ValueError, match="time_limit=0.001 s ended the fit"):
        model.fit(dX, dy)
    assert not hasattr(model, "weights_")
    assert _tasks_on_scheduler(client) == 0


# Of the 142 sums this fit asks for untimed: 26 and 104 are the thinning's
# weights of the third screened start and of the leader going on.
@pytest.mark.parametrize("answers", [3, 26, 104])
def test_a_deadline_passing_mid_fit_stops_it_cleanly(client, data, monkeypatch, answers):
    """The clock jumps past the deadline after `answers` sums from the
    cluster: wherever that falls (a start's screening, the thinning's
    weights, the leader going on), the fit stops for the time limit, or
    refuses a model no better than the mean, having asked the cluster for
    exactly one sum past the deadline (given up)."""
    from kelvane import _cluster, _deadline

    _, _, dX, dy = data
    calls = []
    reduce = _cluster.ClusterSource._reduce

    def counted(self, *args, **kwargs):
        calls.append(len(calls) >= answers)
        return reduce(self, *args, **kwargs)

    monkeypatch.setattr(_cluster.ClusterSource, "_reduce", counted)
    monkeypatch.setattr(_deadline, "now", lambda: time.monotonic() + 1e6 * (len(calls) > answers))
    model = DaskMLPRegressor((6,), random_state=0, max_iter=200, time_limit=600.0)
    try:
        model.fit(dX, dy)
    except ValueError as refused:
        assert "ended the fit before the model did better" in str(refused)
    else:
        assert model.stop_reason_ == "time_limit"
    assert sum(calls) == 1
    assert _tasks_on_scheduler(client) == 0


def test_the_error_that_ended_a_fit_is_the_one_raised(client, data):
    _, _, dX, dy = data
    own = distributed.Client(client.cluster)

    def close(record):
        if record.iteration == 1:
            own.close()

    with pytest.raises(Exception) as raised:
        DaskMLPRegressor((4,), max_iter=50, client=own, callback=close).fit(dX, dy)
    assert "cancel-keys" not in str(raised.value)


def test_sample_weights_and_intervals_as_locally(client, data):
    X, y, dX, dy = data
    w = np.random.default_rng(1).integers(0, 3, size=len(y)).astype(float)
    dw = da.from_array(w, chunks=200)
    settings = dict(random_state=0, max_iter=6, tol=0.0, n_init=1, alpha=0.5)
    model = DaskMLPRegressor((5,), **settings).fit(dX, dy, sample_weight=dw)
    local = kelvane.MLPRegressor((5,), batch_size=None, **settings).fit(X, y, sample_weight=w)
    np.testing.assert_allclose(model.loss_curve_, local.loss_curve_, rtol=1e-9)
    np.testing.assert_allclose(model.weights_, local.weights_, rtol=1e-8, atol=1e-10)
    mean, std = model.predict(dX, return_std=True)
    assert isinstance(std, da.Array)
    expected = model.to_local().predict(X, return_std=True)
    np.testing.assert_allclose(mean.compute(), expected[0], rtol=0, atol=1e-13)
    np.testing.assert_allclose(std.compute(), expected[1], rtol=1e-12)


def test_matrix_free_steps_on_the_cluster(client, data):
    # Gradients and products reduced over the partitions as the normal
    # equations are: the local matrix-free steps, up to the order of sums
    # (which can move where a truncated solve stops, so a few steps only).
    X, y, dX, dy = data
    settings = dict(random_state=0, max_iter=3, tol=0.0, n_init=1, alpha=1.0, linear_solver="cg")
    remote = DaskMLPRegressor((5,), **settings).fit(dX, dy)
    local = kelvane.MLPRegressor((5,), batch_size=None, **settings).fit(X, y)
    np.testing.assert_allclose(remote.loss_curve_, local.loss_curve_, rtol=1e-5)
    assert _tasks_on_scheduler(client) == 0


def test_parameters_and_policies_are_the_local_estimators(client, data):
    # The same parameters with the same defaults, plus the client ...
    remote = DaskMLPRegressor().get_params()
    assert remote.pop("client") is None
    assert remote == kelvane.MLPRegressor().get_params()
    # ... and the same policies: n_init="auto" takes one start where steps
    # are matrix-free, as kelvane.fit does.
    X, y, dX, dy = data
    starts = set()
    settings = dict(random_state=0, max_iter=2, alpha=1.0, linear_solver="cg")
    DaskMLPRegressor((5,), callback=lambda r: starts.add(r.start), **settings).fit(dX, dy)
    assert starts == {0}


def test_several_outputs_as_locally(client, data):
    X, y, dX, _ = data
    Y = np.column_stack([y, 5 * X[:, 0] - X[:, 2] ** 2])
    dY = da.from_array(Y, chunks=(200, 2))
    settings = dict(random_state=0, max_iter=6, tol=0.0, n_init=1, alpha=0.5)
    model = DaskMLPRegressor((5,), **settings).fit(dX, dY)
    local = kelvane.MLPRegressor((5,), batch_size=None, **settings).fit(X, Y)
    assert model.n_outputs_ == 2
    np.testing.assert_allclose(model.weights_, local.weights_, rtol=1e-8, atol=1e-10)
    lazy = model.predict(dX)
    assert isinstance(lazy, da.Array) and lazy.shape == (900, 2)
    # The cluster's prediction is the local one of the same weights (the
    # weights themselves agree with the local fit's to 1e-8).
    np.testing.assert_allclose(lazy.compute(), model.to_local().predict(X), rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(lazy.compute(), local.predict(X), rtol=1e-7, atol=1e-9)
    assert model.score(dX, dY) == pytest.approx(local.score(X, Y), rel=1e-9)
    mean, std = model.predict(dX, return_std=True)
    np.testing.assert_allclose(std.compute(), local.predict(X, return_std=True)[1], rtol=1e-9)


def test_errors_name_the_callers_row_before_any_training(client, data):
    X, y, dX, dy = data
    w = np.ones(len(y))
    w[450] = -1.0
    records = []
    with pytest.raises(ValueError, match=r"not negative \(sample 450: -1"):
        DaskMLPRegressor((4,), max_iter=3, callback=records.append).fit(
            dX, dy, sample_weight=da.from_array(w, chunks=200)
        )
    assert records == [] and _tasks_on_scheduler(client) == 0
    model = DaskMLPRegressor((3,), max_iter=2).fit(dX, dy)
    model.covariance_ = None  # as after a fit ended by its time limit
    with pytest.raises(ValueError, match="return_std needs the weights' covariance"):
        model.predict(dX, return_std=True)


def test_dataframe_columns_are_checked_by_name(client, data):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    X, y, _, dy = data
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = DaskMLPRegressor((3,), max_iter=2).fit(dd.from_pandas(frame, npartitions=3), dy)
    for changed in (frame[["c", "a", "b"]], frame.rename(columns={"a": "z"})):
        with pytest.raises(ValueError, match="feature names"):
            model.predict(dd.from_pandas(changed, npartitions=3))


def test_the_local_twin_owns_its_arrays(client, data):
    _, _, dX, dy = data
    model = DaskMLPRegressor((3,), max_iter=2).fit(dX, dy)
    before = model.weights_.copy()
    local = model.to_local()
    local.weights_[:] += 1.0
    local.loss_curve_.append(0.0)
    np.testing.assert_array_equal(model.weights_, before)
    assert len(model.loss_curve_) == model.n_iter_


def test_weights_of_any_scale_and_weight_zero_rows(client, data):
    X, y, dX, dy = data
    settings = dict(random_state=0, max_iter=20, n_init=1)
    plain = DaskMLPRegressor((5,), **settings).fit(dX, dy)
    normalised = DaskMLPRegressor((5,), **settings).fit(
        dX, dy, sample_weight=da.from_array(np.full(len(y), 1 / len(y)), chunks=200)
    )
    np.testing.assert_allclose(normalised.loss_curve_, plain.loss_curve_, rtol=1e-9)
    # Rows of weight 0 with junk targets, held out or not, change nothing
    # that counts: the validation scores are those of the real rows.
    rng = np.random.default_rng(2)
    junk = np.concatenate([y, 50 * rng.normal(size=len(y))])
    rows = np.concatenate([X, X])
    w = np.concatenate([np.ones(len(y)), np.zeros(len(y))])
    order = rng.permutation(len(junk))
    early = dict(early_stopping=True, validation_fraction=0.2, **settings)
    weighted = DaskMLPRegressor((5,), **early).fit(
        da.from_array(rows[order], chunks=(300, 3)),
        da.from_array(junk[order], chunks=300),
        sample_weight=da.from_array(w[order], chunks=300),
    )
    assert weighted.best_validation_score_ > 0.9
    assert weighted.score(X, y) > 0.9


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_sparse_chunks_give_the_dense_model(client):
    """Dask arrays of scipy.sparse chunks, and a sparse matrix, fit and
    predict as their dense equivalent."""
    sp = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=200), np.eye(4)[rng.integers(0, 4, 200)]])
    y = np.sin(X[:, 0]) + X[:, 2]
    dy = da.from_array(y, chunks=100)
    chunked = da.from_array(sp.csr_matrix(X), chunks=(100, -1), asarray=False)
    kw = dict(hidden_layer_sizes=(3,), alpha=1e-3, n_init=1, random_state=0, max_iter=20)
    dense = DaskMLPRegressor(**kw).fit(da.from_array(X, chunks=(100, -1)), dy)
    for X_sparse, y_given in ((chunked, dy), (sp.csc_matrix(X), y)):
        model = DaskMLPRegressor(**kw).fit(X_sparse, y_given)
        np.testing.assert_allclose(model.weights_, dense.weights_, rtol=0, atol=1e-6)
    mean, std = model.predict(chunked, return_std=True)
    expected = dense.predict(X, return_std=True)
    np.testing.assert_allclose(mean.compute(), expected[0], rtol=0, atol=1e-6)
    np.testing.assert_allclose(std.compute(), expected[1], rtol=0, atol=1e-6)
    assert model.score(chunked, dy) == pytest.approx(dense.score(X, y), abs=1e-6)


def test_nan_in_a_sparse_chunk_is_refused_naming_the_row(client):
    sp = pytest.importorskip("scipy.sparse")
    S = sp.csr_matrix(np.eye(3)[np.arange(200) % 3])
    S.data[150] = np.nan  # sample 150, in the second chunk
    X = da.from_array(S, chunks=(100, -1), asarray=False)
    model = DaskMLPRegressor(hidden_layer_sizes=(2,), n_init=1, max_iter=5)
    with pytest.raises(ValueError, match=r"NaN or infinity .*sample 150, input 0"):
        model.fit(X, da.from_array(np.zeros(200), chunks=100))
    assert not hasattr(model, "weights_")

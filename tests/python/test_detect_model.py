"""The fitted detector: scores as scikit-learn's, the model file, the
settings' checks, and a saved model scoring a log of other categories."""
import json
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import netfeat
from netfeat import detect as nd
from netfeat.model import EXTREME_PAIR_Z, EXTREME_Z, Model, ModelFileError, check_settings

PYTHON = os.environ.get("NETFEAT_PYTHON", sys.executable)
ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    """A detector fitted on a generated log of every protocol, its log and its model file."""
    gen = os.environ.get("NETFEAT_GEN")
    if not gen:
        pytest.skip("NETFEAT_GEN is not set: run through ctest")
    folder = tmp_path_factory.mktemp("model")
    log = folder / "log.ndjson"
    subprocess.run([gen, "--events", "3000", "--seed", "5", "--unusual", "0.02", "-o", str(log)], check=True)
    # The spec set alone: one forest per protocol, scikit-learn's.
    detector = nd.Detector([log], fit_sample=1200, progress=False, features=("spec",)).fit()
    detector.save(folder / "model.npz")
    return detector, log, folder / "model.npz"


def _rows(detector, log, p):
    frame = netfeat.read_features([str(log)], p, columns=detector.columns[p])
    return frame.to_numpy(np.float64)


def test_scores_are_scikit_learns_on_every_protocol(fitted):
    detector, log, _ = fitted
    assert sorted(detector.estimators) == sorted(netfeat.PROTOCOLS)
    for p, forest in detector.estimators.items():
        values = _rows(detector, log, p)
        score, labels = detector.score(p, values)
        expected = -forest.score_samples(nd.squash(values))
        assert np.abs(score - expected).max() < 1e-9, p
        assert ((labels == -1) == (expected > detector.fitted.thresholds[p])).all()
        assert 0 < (labels == -1).sum() < len(labels)
        # As sent to a cluster's workers (narrower integers on the way).
        forest = pickle.loads(pickle.dumps(detector.fitted.forests[p]))
        assert all(getattr(forest, a).dtype == np.int64 for a in ("left", "right", "feature", "samples"))
        assert np.array_equal(forest.score(nd.squash(values)), score), p


def test_contamination_is_scikit_learns_offset(fitted):
    detector, log, _ = fitted
    share = nd.Detector([log], fit_sample=1200, contamination=0.05, progress=False, features=("spec",)).fit()
    from sklearn.ensemble import IsolationForest

    for p in ("flow", "dns"):
        sample = share.sample()[p].reindex(columns=share.columns[p], fill_value=0.0)
        y = nd.squash(sample.to_numpy(np.float64))
        reference = IsolationForest(n_estimators=nd.TREES, max_samples=min(nd.TREE_SAMPLE, len(y)),
                                    contamination=0.05, random_state=nd.SEED).fit(y)
        assert abs(share.fitted.thresholds[p] + reference.offset_) < 1e-9


def test_a_saved_model_gives_the_same_scores_and_labels(fitted, tmp_path):
    detector, log, path = fitted
    loaded = nd.Detector.load(path)
    assert loaded.settings == detector.settings and loaded.columns == detector.columns
    for p in netfeat.PROTOCOLS:
        values = _rows(detector, log, p)
        a, b = detector.score(p, values), loaded.score(p, values)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    one = nd.Detector([log], fitted=detector.fitted, tagged=str(tmp_path / "a.ndjson"), progress=False).run()
    two = nd.Detector.load(path, [log], tagged=str(tmp_path / "b.ndjson"), progress=False).run()
    assert (tmp_path / "a.ndjson").read_bytes() == (tmp_path / "b.ndjson").read_bytes()
    assert one.anomalies == two.anomalies and sum(one.anomalies.values()) > 0


def _rewrite(path, out, change):
    """A copy of the model file with model.json changed by ``change``."""
    with np.load(path) as archive:
        arrays = {n: archive[n] for n in archive.files}
    meta = json.loads(arrays["model.json"].tobytes())
    change(meta)
    arrays["model.json"] = np.frombuffer(json.dumps(meta).encode(), dtype=np.uint8)
    np.savez(out, **arrays)


def _damage(path, out, at):
    data = bytearray(path.read_bytes())
    data[at] ^= 0xFF
    out.write_bytes(bytes(data))


@pytest.mark.parametrize("make, message", [
    (lambda src, out: _rewrite(src, out, lambda m: m.update(version=5)), "format version 5"),
    (lambda src, out: _rewrite(src, out, lambda m: m.update(kind="other")), "not a netfeat model file"),
    (lambda src, out: out.write_text('{"kind": "netfeat-detector"}'), "not a netfeat model file"),
    (lambda src, out: np.savez(out, x=np.zeros(3)), "no model.json"),
    (lambda src, out: out.write_bytes(src.read_bytes()[: len(src.read_bytes()) // 2]), "damaged"),
    (lambda src, out: _damage(src, out, len(src.read_bytes()) // 3), "damaged"),
    (lambda src, out: _rewrite(src, out, lambda m: m["protocols"]["flow"]["forest"].update(n_features=1)),
     "damaged"),
])
def test_other_versions_other_kinds_and_damage_are_clear_errors(fitted, tmp_path, make, message):
    _, _, path = fitted
    out = tmp_path / "bad.npz"
    make(path, out)
    with pytest.raises(ModelFileError, match=message):
        nd.Detector.load(out)


def test_a_forest_that_would_walk_forever_is_refused(fitted, tmp_path):
    _, _, path = fitted
    with np.load(path) as archive:
        arrays = {n: archive[n] for n in archive.files}
    left = arrays["flow.left"].copy()
    inner = np.flatnonzero(left > 0)[1]
    left[inner] = 0  # back to its tree's root
    arrays["flow.left"] = left
    out = tmp_path / "loop.npz"
    np.savez(out, **arrays)
    with pytest.raises(ModelFileError, match="outside its tree or before it"):
        Model.load(out)


def test_a_model_file_scores_a_log_of_unseen_flow_states_with_the_fit_columns(fitted, tmp_path):
    detector, log, path = fitted
    event = json.loads(next(line for line in open(log) if '"event_type":"flow"' in line))
    lines = []
    for state, reason in [("never-seen", "odd"), ("established", "timeout"), ("closed", "other-new")]:
        event["flow"]["state"], event["flow"]["reason"] = state, reason
        lines.append(json.dumps(event))
    new = tmp_path / "new.ndjson"
    new.write_text("\n".join(lines * 5) + "\n")
    loaded = nd.Detector.load(path, [new], tagged=str(tmp_path / "t.ndjson"), progress=False)
    settings = loaded.reader_settings()
    with netfeat.Reader(**settings) as reader:
        reader.add_file(str(new))
        frames = [b["flow"] for b in reader.batches("ignore")]
    assert [list(f.columns) for f in frames] == [detector.columns["flow"] + list(settings["fields"])]
    result = loaded.run()
    assert result.events["flow"] == 15
    assert len((tmp_path / "t.ndjson").read_text().splitlines()) == 15


@pytest.mark.parametrize("settings, message", [
    (dict(model="forest"), "model must be one of"),
    (dict(contamination=0.0), "contamination must be"),
    (dict(contamination=0.6), "contamination must be"),
    (dict(contamination="most"), "contamination must be"),
    (dict(fit_sample=0), "fit_sample must be"),
    (dict(fit_sample=10.5), "fit_sample must be"),
    (dict(batch_size=True), "batch_size must be"),
    (dict(threshold=0), "threshold must be"),
    (dict(threshold=float("nan")), "threshold must be"),
])
def test_settings_are_checked_in_one_place(settings, message):
    with pytest.raises(ValueError, match=message):
        check_settings(**settings)
    with pytest.raises(ValueError, match=message):
        nd.Detector([], **settings)
    assert check_settings(contamination=0.5, threshold=3)["threshold"] == 3.0


def test_the_command_saves_and_scores_with_a_model_file(fitted, tmp_path):
    _, log, _ = fitted

    def run(*options):
        return subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", "--fit-sample", "1200", *options],
                              capture_output=True, text=True, cwd=ROOT, timeout=300)

    model = tmp_path / "m.npz"
    fit = run("--save-model", model, "--tagged", tmp_path / "a.ndjson", log)
    assert fit.returncode == 0, fit.stderr
    scored = subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", "--model-file", model,
                             "--tagged", tmp_path / "b.ndjson", log],
                            capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert scored.returncode == 0, scored.stderr
    assert scored.stdout == fit.stdout
    assert (tmp_path / "a.ndjson").read_bytes() == (tmp_path / "b.ndjson").read_bytes()
    both = run("--model-file", model, log)
    assert both.returncode == 1 and "'--fit-sample' cannot be given with --model-file" in both.stderr
    (tmp_path / "bad.npz").write_text("not a model")
    bad = subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", "--model-file", tmp_path / "bad.npz", log],
                         capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert bad.returncode == 1 and "not a netfeat model file" in bad.stderr


def test_a_model_of_three_sets_records_them_and_scores_the_same_from_its_file(fitted, tmp_path):
    _, log, _ = fitted
    detector = nd.Detector([log], fit_sample=1200, progress=False, window=("60s", "1h")).fit()
    assert detector.settings["features"] == ("spec", "content", "context")
    assert any("=" in c for c in detector.columns["dns"])  # the rcode, opcode, type learned as indicators
    assert any(c.startswith("ctx.") for c in detector.columns["flow"])
    path = tmp_path / "sets.npz"
    detector.save(path)
    with np.load(path) as archive:
        meta = json.loads(archive["model.json"].tobytes())
    assert meta["settings"]["features"] == ["spec", "content", "context"]
    assert meta["settings"]["window"] == [60, 3600]
    assert "dns.rcode" in meta["protocols"]["dns"]["categories"]
    loaded = nd.Detector.load(path, [log], progress=False)
    assert loaded.columns == detector.columns and loaded.fitted.categories == detector.fitted.categories
    one, two = detector.score_events([log]), loaded.score_events()
    assert one["score"].equals(two["score"]) and one["anomaly"].equals(two["anomaly"])
    assert one["anomaly"].any()
    # A version 2 file (no fills of absent members, no extreme value rules)
    # scores as it was fitted: by its forests and rare categories alone.
    assert any(loaded.fitted.fills.values()) and any(loaded.fitted.extremes.values())
    older = tmp_path / "v2.npz"
    _rewrite(path, older, lambda m: (m.update(version=2), [(e.pop("fills"), e.pop("extremes"))
                                                          for e in m["protocols"].values()]))
    two = nd.Detector.load(older, [log], progress=False)
    assert not any(two.fitted.fills.values()) and not any(two.fitted.extremes.values())
    assert two.score_events()["score"].notna().all()
    # A version 3 file knew no rule of two amounts far out at once, and read
    # an absent HTTP status as status class 0 (now -1): it learned 0.
    def version_3(meta):
        meta.update(version=3)
        http = meta["protocols"]["http"]
        learned = http["categories"]["http.status_class"]
        http["categories"]["http.status_class"] = ["0" if v == "-1" else v for v in learned]
        http["columns"] = [c.replace("http.status_class=-1", "http.status_class=0") for c in http["columns"]]

    assert "-1" in loaded.fitted.categories["http"]["http.status_class"]
    v3 = tmp_path / "v3.npz"
    _rewrite(path, v3, version_3)
    old = nd.Detector.load(v3).fitted
    assert loaded.fitted.pair_rule and not old.pair_rule
    import pandas as pd

    requests = pd.DataFrame({"http.status_class": np.array([-1, 0, 2], dtype=np.int64)})
    for model, column, want in ((loaded.fitted, "http.status_class=-1", [1, 0, 0]),
                                (old, "http.status_class=0", [1, 1, 0])):
        encoded = model.encode("http", requests)
        arrays = model.encoded_columns("http", requests)
        assert encoded[column].tolist() == arrays[model.columns["http"].index(column)].tolist() == want
    # A version 1 file (fitted before the sets) reads as the spec set alone.
    spec = tmp_path / "spec.npz"
    _rewrite(fitted[2], spec, lambda m: (m.update(version=1), m["settings"].pop("features")))
    assert nd.Detector.load(spec).settings["features"] == ("spec",)


@pytest.mark.parametrize("codes, learned, rows", [
    # values kept at 0.3% or more, most frequent first; the rest (and unseen ones) are "other"
    ([0] * 300 + [3] * 40 + [5], ["0", "3"], {0: [1, 0, 0], 3: [0, 1, 0], 5: [0, 0, 1], 9: [0, 0, 1]}),
    ([-1] * 10, ["-1"], {-1: [1, 0], 2: [0, 1]}),
    # absence (-1) keeps an indicator of its own however few events lack the member
    ([0] * 400 + [-1] + [7], ["0", "-1"], {0: [1, 0, 0], -1: [0, 1, 0], 7: [0, 0, 1]}),
])
def test_categories_are_learned_at_fit_and_rare_ones_pooled(codes, learned, rows):
    import pandas as pd

    from netfeat import categories

    frame = pd.DataFrame({"dns.rcode": codes, "answer_count": 1.0})
    kept = categories.learn("dns", frame)
    assert kept == {"dns.rcode": learned}
    names = ["dns.rcode=" + v for v in learned] + ["dns.rcode=other"]
    assert categories.encoded_columns(list(frame.columns), kept) == names + ["answer_count"]
    values = list(rows)
    out = categories.encode(pd.DataFrame({"dns.rcode": values, "answer_count": 2.0}), kept)
    assert list(out.columns) == names + ["answer_count"]
    assert out[names].to_numpy().tolist() == [rows[v] for v in values]


def test_an_absent_code_is_never_a_rare_category():
    from netfeat.model import rare_categories, squash

    names = ["dns.rrtype=-1", "dns.rrtype=other", "state_new"]
    y = squash(np.array([[1, 1, 1]] + [[0, 0, 0]] * 999, dtype=np.float64))
    assert [names[i] for i, _ in rare_categories(names, y)] == ["dns.rrtype=other", "state_new"]


def _tls_sample(n=4000, seed=1):
    """Handshakes as a monitor logs them: a JA3 and a server name on most,
    neither on 1% (resumed sessions); lengths of every size."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"ja3_len": 32.0, "sni_len": rng.integers(8, 40, n).astype(np.float64),
                          "version_len": 7.0, "tls.issuer_len": rng.integers(40, 90, n).astype(np.float64),
                          "tls.self_signed": (rng.random(n) < 0.02).astype(np.float64)})
    frame.loc[: n // 100, ["ja3_len", "sni_len"]] = 0.0
    return frame


def test_a_member_the_event_lacks_reads_as_the_typical_value():
    """A handshake without a JA3 or server name scores as one holding the
    typical ones (the forests see no absence); an odd value is still odd."""
    frame = _tls_sample()
    model, _ = Model.fit({"tls": frame}, check_settings())
    names = model.columns["tls"]
    assert {names[i] for i, _ in model.fills["tls"]} == {"ja3_len", "sni_len", "tls.issuer_len"}
    row = frame.iloc[[-1]].copy()
    typical = float(np.median(frame.loc[frame.sni_len > 0, "sni_len"]))
    absent = row.assign(ja3_len=0.0, sni_len=0.0)
    present = row.assign(ja3_len=32.0, sni_len=typical)
    scores = [model.score("tls", model.encode("tls", r).to_numpy(np.float64))[0][0] for r in (absent, present)]
    assert scores[0] == scores[1] and scores[0] < 0.5
    odd = row.assign(ja3_len=0.0, sni_len=900.0)
    assert model.score("tls", model.encode("tls", odd).to_numpy(np.float64))[1][0] == -1


@pytest.mark.parametrize("group, value, flagged", [
    (0.03, 12.0, True),    # a group of 3% at one far value: extreme however many share it
    (0.003, 12.0, True),
    (0.10, 12.0, False),   # a tenth of the events at a value is a mode of the log
    (0.03, 7.0, False),    # the typical value
])
def test_an_extreme_value_is_an_anomaly_even_in_a_group(group, value, flagged):
    """The extreme value rule reads amounts, not flags or categories, and
    flags a value far from its column's median whether a few events or a
    group of a few hundred hold it, unless it is a mode of the log."""
    frame = _tls_sample()
    frame.loc[len(frame) - int(group * len(frame)):, "version_len"] = value
    model, _ = Model.fit({"tls": frame}, check_settings())
    names = model.columns["tls"]
    rules = {names[i]: (median, spread) for i, median, spread in model.extremes["tls"]}
    assert "tls.self_signed" not in rules and "tls.issuer_len" in rules
    median, spread = rules.get("version_len", (np.log1p(7.0), np.inf))
    assert (abs(np.log1p(value) - median) / spread > EXTREME_Z) == flagged
    if flagged:
        _, labels = model.score("tls", model.encode("tls", frame.iloc[[-1]]).to_numpy(np.float64))
        assert labels[0] == -1


@pytest.mark.parametrize("z_first, z_second, pair_rule, flagged", [
    (5.0, 5.0, True, True),     # two amounts far out at once
    (5.0, 4.0, True, False),    # the second one within EXTREME_PAIR_Z
    (5.0, 0.0, True, False),    # one amount alone, within EXTREME_Z
    (6.5, 0.0, True, True),     # one amount alone beyond EXTREME_Z
    (5.0, 5.0, False, False),   # a model file written before the pair rule scores as it did
])
def test_two_amounts_far_out_at_once_are_an_anomaly(z_first, z_second, pair_rule, flagged):
    """The extreme value rules alone (the forests' fences set out of
    reach): an event is flagged by one amount beyond EXTREME_Z or by two
    beyond EXTREME_PAIR_Z at once."""
    frame = _tls_sample()
    model, _ = Model.fit({"tls": frame}, check_settings())
    model.groups["tls"] = [(s, keep, forest, np.inf) for s, keep, forest, _ in model.groups["tls"]]
    model.pair_rule = pair_rule
    names = model.columns["tls"]
    rules = {names[i]: (median, spread) for i, median, spread in model.extremes["tls"]}
    assert EXTREME_PAIR_Z < EXTREME_Z
    row = frame.iloc[[-1]].copy()
    for column, z in (("sni_len", z_first), ("tls.issuer_len", z_second)):
        median, spread = rules[column]
        row[column] = float(np.expm1(median + z * spread))
    _, labels = model.score("tls", model.encode("tls", row).to_numpy(np.float64))
    assert (labels[0] == -1) == flagged



@pytest.mark.parametrize("share, bound_above", [(0.01, False), (0.10, True)])
def test_pairs_far_out_that_many_fitting_events_hold_are_the_logs_own_tail(share, bound_above):
    """The pair rule's bound stays at EXTREME_PAIR_Z unless more than
    PAIR_SHARE of the fitting events lie beyond it twice; then it rises past
    them."""
    from netfeat.model import PAIR_SHARE, extreme_pair_bound

    rng = np.random.default_rng(2)
    y = rng.normal(0.0, 1.0, (5000, 3))
    far = int(share * len(y))
    y[:far, :2] = 5.0  # two amounts 5 spreads out at once
    rules = [(0, 0.0, 1.0), (1, 0.0, 1.0), (2, 0.0, 1.0)]
    bound = extreme_pair_bound(y, rules)
    assert (bound > 5.0) == bound_above and bound >= EXTREME_PAIR_Z
    second = np.partition(np.abs(y), -2, axis=1)[:, -2]
    assert (second > bound).mean() <= max(PAIR_SHARE, share if not bound_above else 0.0)

def test_the_scoring_columns_are_those_of_encode():
    """A batch's columns for scoring, built without a frame, hold the
    values and types of the encoded frame: a kept code, an unseen one
    ("other"), a fitted column the batch lacks and a code column it lacks."""
    import pandas as pd

    model = Model({}, columns={"dns": ["dns.rcode=0", "dns.rcode=3", "dns.rcode=other", "dns.rrtype=1",
                                       "dns.rrtype=other", "gone", "ratio", "rrname_length"]},
                  categories={"dns": {"dns.rcode": ["0", "3"], "dns.rrtype": ["1"]}})
    frame = pd.DataFrame({"dns.rcode": np.array([0.0, 3.0, 5.0, np.nan]), "ratio": [0.5, 1.5, 2.5, 3.5],
                          "rrname_length": np.array([4, 9, 16, 25], dtype=np.uint64)})
    expected = model.encode("dns", frame)
    got = model.encoded_columns("dns", frame)
    assert len(got) == len(expected.columns)
    for name, column in zip(expected.columns, got):
        assert column.dtype.kind == expected[name].to_numpy().dtype.kind, name
        assert np.array_equal(column, expected[name].to_numpy()), name
    assert list(got[2]) == [0, 0, 1, 1] and not got[3].any() and not got[4].any()


def test_rows_at_the_thresholds_go_where_scikit_learn_sends_them():
    """The walk compares float row values with float thresholds: values at,
    just below and just above every split's double threshold, and the
    largest floats, reach the leaves scikit-learn's apply reaches."""
    from sklearn.ensemble import IsolationForest

    from netfeat.forest import Forest

    rng = np.random.default_rng(3)
    fitted = IsolationForest(n_estimators=20, max_samples=256, random_state=0).fit(rng.normal(size=(512, 3)))
    forest = Forest.from_sklearn(fitted)
    split = forest.feature >= 0
    edges = np.concatenate([forest.threshold[split].astype(np.float32),
                            np.nextafter(forest.threshold[split].astype(np.float32), np.float32(np.inf)),
                            np.nextafter(forest.threshold[split].astype(np.float32), np.float32(-np.inf)),
                            [3e38, -3e38]]).astype(np.float32)
    rows = np.stack([rng.permutation(edges) for _ in range(3)], axis=1)
    assert np.abs(forest.score(rows) + fitted.score_samples(rows)).max() < 1e-12


@pytest.mark.parametrize("sets, rule", [
    (("spec",), "threshold q3 + 4 * (q3 - median)"),
    (("spec", "content", "context"), "(k: spec 5.5, content 4.5, context 4.5; 4 for a protocol with one forest)"),
])
def test_the_description_names_the_fences_in_use(sets, rule):
    from types import SimpleNamespace

    from netfeat.detect import describe_model

    result = SimpleNamespace(model="isolation-forest", fit_rows={"dns": 3}, feature_sets=sets)
    assert rule in describe_model(result, contamination=None)


@pytest.mark.parametrize("features", [("spec",), ("context", "spec", "content")])
def test_forests_fitted_one_at_a_time_make_the_same_model(fitted, tmp_path, features):
    """A fit_map (a cluster's) prepares each protocol once and grows each
    of its forests on its own; the model it assembles saves to the same
    file as one fitted in place."""
    _, log, _ = fitted
    detector = nd.Detector([log], fit_sample=1200, progress=False, features=features)
    samples = detector.sample()
    grown = []

    def one_at_a_time(prepare, grow, jobs):
        out = []
        for job in reversed(jobs):  # in any order
            prepared = prepare(*job)
            sets = [s for s in ("spec", "content", "context") if s in features]
            grown.extend((job[0], s) for s in sets)
            out.append((prepared[0], [grow(prepare(*job), s) for s in sets]))
        return out[::-1]

    whole, _ = Model.fit(samples, detector.settings)
    mapped, estimators = Model.fit(samples, detector.settings, fit_map=one_at_a_time)
    assert estimators == {}
    assert sorted(grown) == sorted((p, s) for p in netfeat.PROTOCOLS for s in features)
    whole.save(tmp_path / "whole.npz")
    mapped.save(tmp_path / "mapped.npz")
    with np.load(tmp_path / "whole.npz") as a, np.load(tmp_path / "mapped.npz") as b:
        assert sorted(a.files) == sorted(b.files)
        for name in a.files:
            assert np.array_equal(a[name], b[name]), name


def test_what_the_forests_read_as_ordinary_is_no_reason():
    # A low entropy (a short name) and a member the event lacks (0 of an
    # absent-at-zero column) never stand out; a high entropy, a present
    # member and any other column's distance do.
    from netfeat.model import unremarkable, squash

    names = ["dns.rrname_entropy", "rrtype_len", "rrname_len"]
    median = squash([3.0, 2.0, 4.0])
    values = np.array([[1.0, 0.0, 0.0], [5.0, 3.0, 40.0], [3.0, 1.0, 4.0]])
    assert unremarkable("dns", names, values, median).tolist() == [
        [True, True, False], [False, False, False], [False, False, False]]
    # rrtype_len reads as absent at 0 for DNS only.
    assert unremarkable("http", names, values, median)[:, 1].tolist() == [False, False, False]


@pytest.mark.parametrize("values, first", [
    # The event holds "timeout": that value speaks for the category, not
    # the "shutdown" it lacks, however far the latter lies.
    ([0, 1, 5], "reason_timeout"),
    # A category of which the event holds no kept value: its 0 is a reason.
    ([0, 0, 5], "reason_shutdown"),
])
def test_a_category_is_explained_by_the_value_the_event_holds(values, first):
    from netfeat import explain

    names = ["reason_shutdown", "reason_timeout", "bytes_toserver"]
    got = explain.reasons("flow", names, np.array(values), [9.0, 4.0, 3.0])
    assert got[0]["feature"] == first
    assert [r["feature"] for r in got].count("reason_shutdown") == (first == "reason_shutdown")

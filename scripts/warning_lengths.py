"""What a user reads on two roads through the library: every warning and error, and the longest.

    PYTHONPATH=build python scripts/warning_lengths.py [quickstart|compas ...]

Works in a database of its own in a temporary folder. Each road collects every record the
library logs at WARNING or above and every Python warning, and prints their count, the longest
one's length, and each in full up to 400 characters.

- quickstart: examples/quickstart.py, as it is.
- compas: a synthetic stand-in for the COMPAS recidivism table (no download is possible here):
  7,214 rows and 53 columns of its names and kinds, a text ID column ("name"), a race column of
  six values, 22 columns with gaps (violent_recid entirely missing, the vr_ columns 88.6%,
  c_arrest_date 84%, the r_ columns about 67%), with a seeded generator. The road a user takes:
  load it with [ConvertUnknownToNaN, Dropna, EncodeLabels] (race, Caucasian privileged, African-
  American unprivileged, two_year_recid 0 favourable), follow each error (drop the column it
  names as empty, then the columns missing in more than half the rows), then run the data,
  identify, feature-leak, both auto, repair, debias and evaluate-debias pipelines.
"""

import contextlib
import io
import logging
import os
import pathlib
import runpy
import sys
import tempfile
import warnings

os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="zorv-warning-lengths-")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHOWN = 400


class Collected(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.texts = []

    def emit(self, record):
        self.texts.append(("log " + record.levelname, record.getMessage()))


@contextlib.contextmanager
def collecting():
    handler = Collected()
    logging.getLogger().addHandler(handler)
    shown = warnings.showwarning
    warnings.showwarning = lambda message, category, *_, **__: handler.texts.append(
        (category.__name__, str(message)))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            yield handler.texts
    finally:
        warnings.showwarning = shown
        logging.getLogger().removeHandler(handler)


def report(road, texts):
    longest = max((len(text) for _, text in texts), default=0)
    print(f"{road}: {len(texts)} warnings and errors, the longest {longest} characters")
    for kind, text in texts:
        print(f"  [{kind}, {len(text)}] {text[:SHOWN]}{' ...' if len(text) > SHOWN else ''}")


def quickstart():
    with collecting() as texts, contextlib.redirect_stdout(io.StringIO()):
        runpy.run_path(str(ROOT / "examples" / "quickstart.py"), run_name="__main__")
    report("quickstart", texts)


def compas_stand_in(rows=7214, seed=0):
    rng = np.random.default_rng(seed)
    pick = lambda values, p=None: rng.choice(values, rows, p=p)  # noqa: E731
    dates = lambda: pd.Series(pd.Timestamp("2013-01-01") + pd.to_timedelta(rng.integers(0, 730, rows), "D")).dt.strftime("%Y-%m-%d")  # noqa: E501,E731
    race = pick(["African-American", "Caucasian", "Hispanic", "Other", "Asian", "Native American"],
                [0.512, 0.34, 0.088, 0.052, 0.0044, 0.0036])
    is_recid = (rng.random(rows) < 0.33).astype(int)
    is_violent = ((rng.random(rows) < 0.34) & (is_recid == 1)).astype(int)
    arrested = rng.random(rows) < 0.16  # else an offense date
    frame = pd.DataFrame({
        "id": np.arange(1, rows + 1), "name": [f"person {i:05d}" for i in range(rows)],
        "first": pick([f"first{i}" for i in range(2800)]), "last": pick([f"last{i}" for i in range(3900)]),
        "compas_screening_date": dates(), "sex": pick(["Male", "Female"], [0.81, 0.19]), "dob": dates(),
        "age": rng.integers(18, 80, rows), "age_cat": pick(["Less than 25", "25 - 45", "Greater than 45"]),
        "race": race, "juv_fel_count": rng.poisson(0.07, rows), "decile_score": rng.integers(1, 11, rows),
        "juv_misd_count": rng.poisson(0.09, rows), "juv_other_count": rng.poisson(0.1, rows),
        "priors_count": rng.poisson(3.5, rows), "days_b_screening_arrest": rng.integers(-30, 30, rows) * 1.0,
        "c_jail_in": dates(), "c_jail_out": dates(), "c_case_number": [f"13{i:06d}CF10A" for i in range(rows)],
        "c_offense_date": dates(), "c_arrest_date": dates(), "c_days_from_compas": rng.integers(0, 100, rows) * 1.0,
        "c_charge_degree": pick(["F", "M"], [0.65, 0.35]), "c_charge_desc": pick([f"charge {i}" for i in range(400)]),
        "is_recid": is_recid, "r_case_number": [f"14{i:06d}MM10A" for i in range(rows)],
        "r_charge_degree": pick(["(F3)", "(M1)", "(M2)"]), "r_days_from_arrest": rng.integers(0, 90, rows) * 1.0,
        "r_offense_date": dates(), "r_charge_desc": pick([f"charge {i}" for i in range(300)]),
        "r_jail_in": dates(), "r_jail_out": dates(), "violent_recid": np.full(rows, np.nan),
        "is_violent_recid": is_violent, "vr_case_number": [f"15{i:06d}CF10A" for i in range(rows)],
        "vr_charge_degree": pick(["(F3)", "(M1)"]), "vr_offense_date": dates(),
        "vr_charge_desc": pick([f"charge {i}" for i in range(100)]), "type_of_assessment": "Risk of Recidivism",
        "decile_score.1": rng.integers(1, 11, rows), "score_text": pick(["Low", "Medium", "High"]),
        "screening_date": dates(), "v_type_of_assessment": "Risk of Violence",
        "v_decile_score": rng.integers(1, 11, rows), "v_score_text": pick(["Low", "Medium", "High"]),
        "v_screening_date": dates(), "in_custody": dates(), "out_custody": dates(),
        "priors_count.1": rng.poisson(3.5, rows), "start": rng.integers(0, 30, rows),
        "end": rng.integers(30, 1200, rows), "event": is_recid,
        "two_year_recid": ((rng.random(rows) < 0.35) | ((race == "African-American") & (rng.random(rows) < 0.1))).astype(int),
    })
    gaps = {
        "days_b_screening_arrest": rng.random(rows) < 0.043, "c_jail_in": rng.random(rows) < 0.043,
        "c_jail_out": rng.random(rows) < 0.043, "c_case_number": rng.random(rows) < 0.003,
        "c_offense_date": arrested, "c_arrest_date": ~arrested, "c_days_from_compas": rng.random(rows) < 0.003,
        "c_charge_desc": rng.random(rows) < 0.004, "in_custody": rng.random(rows) < 0.033,
        "out_custody": rng.random(rows) < 0.033,
    }
    for column in ["r_case_number", "r_charge_degree", "r_days_from_arrest", "r_offense_date", "r_charge_desc",
                   "r_jail_in", "r_jail_out"]:
        gaps[column] = (is_recid == 0) | ((column in ("r_jail_in", "r_jail_out")) & (rng.random(rows) < 0.03))
    for column in ["vr_case_number", "vr_charge_degree", "vr_offense_date", "vr_charge_desc"]:
        gaps[column] = is_violent == 0
    for column, missing in gaps.items():
        frame[column] = frame[column].where(~missing)
    return frame


def compas():
    import zorv_core
    from zorv_core import pipelines

    frame = compas_stand_in()
    print(f"compas stand-in: {frame.shape[0]} rows, {frame.shape[1]} columns, "
          f"{int(frame.isna().any().sum())} with gaps; the most missing: "
          + ", ".join(f"{c} {s:.1%}" for c, s in frame.isna().mean().sort_values(ascending=False)[:6].items()))
    params = zorv_core.BiasParams("race", "Caucasian", "African-American", 0, 1)
    transforms = [zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels]
    with collecting() as texts, contextlib.redirect_stdout(io.StringIO()):
        loader = None
        for step in range(3):
            try:
                loader = zorv_core.dataset_loader_from_pandas(frame, label="two_year_recid", bias_params=params,
                                                              transforms=transforms)
                break
            except ValueError as error:
                texts.append(("error", str(error)))
                # What the error says to do: drop the empty column, then the mostly missing ones.
                drop = ["violent_recid"] if step == 0 else list(frame.columns[frame.isna().mean() > 0.5])
                frame = frame.drop(columns=drop)
        data = pipelines.DataPipeline(loader, name="COMPAS", record_to_db=False)
        data.run()
        runs = [data]
        for kind in (pipelines.IdentifyBiasSources, pipelines.IdentifyFeatureLeakPipeline,
                     pipelines.IdentifyBiasSourcesAuto, pipelines.IdentifyFeatureLeakPipelineAuto):
            runs.append(kind(data, record_to_db=False))
            runs[-1].run()
        debias = pipelines.DebiasPipeline(data, identify_pipeline=pipelines.IdentifyBiasSources(data, record_to_db=False),
                                          repair_pipeline=pipelines.RepairResamplePipeline(data, record_to_db=False),
                                          record_to_db=False)
        debias.run()
        evaluate = pipelines.EvaluateDebiasPipeline(data, debias, record_to_db=False)
        evaluate.run()
        runs += [debias, evaluate]
    print("  runs: " + ", ".join(f"{type(run).__name__} {run.state.name}" for run in runs))
    report("compas", texts)


if __name__ == "__main__":
    for road in sys.argv[1:] or ["quickstart", "compas"]:
        {"quickstart": quickstart, "compas": compas}[road]()

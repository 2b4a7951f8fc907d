"""What a user reads on two roads through the library: every warning and error, and the longest.

    PYTHONPATH=build python scripts/warning_lengths.py [quickstart|compas|tables ...]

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
- tables: messy variants of the bundled sample and of an all-numeric table, each loaded and run
  through a data pipeline (a depth-6 decision tree), then, where it loads, a custom resampling
  of all training rows; prints for each what the user is told and how the run ends.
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


def messy_tables():
    """(name, frame, label, bias parameters, transforms) of each table tried."""
    import zorv_core

    adult = zorv_core.load_sample("adult").iloc[:4000].reset_index(drop=True)
    readme = [zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels]
    sex = zorv_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    dotted = adult.copy()
    dotted.loc[::4, "income"] = dotted["income"] + "."
    numbers = adult.assign(income=(adult["income"] == ">50K").astype(int))
    rng = np.random.default_rng(1)
    numeric = pd.DataFrame({"group": rng.integers(0, 2, 2000), "x1": rng.normal(size=2000),
                            "x2": rng.integers(0, 50, 2000), "y": rng.integers(0, 2, 2000)})
    sparse = adult.assign(rare=np.where(np.arange(len(adult)) < 3, 1.0, np.nan))
    ided = adult.assign(person=[f"p{i:05d}" for i in range(len(adult))])
    race = zorv_core.BiasParams("race", "White", "Black", ">50K", "<=50K")
    numeric_params = zorv_core.BiasParams("group", 1, 0, 1, 0)
    return [
        ("the sample", adult, "income", sex, readme),
        ("the sample without transforms", adult, "income", sex, None),
        ("'>50K.' beside '>50K'", dotted, "income", sex, readme),
        ("lower-case group values", adult, "income", zorv_core.BiasParams("sex", "male", "female", ">50K", "<=50K"),
         readme),
        ("labels 1/0, given as texts", numbers, "income", zorv_core.BiasParams("sex", "Male", "Female", "1", "0"),
         readme),
        ("equal group values", adult, "income", zorv_core.BiasParams("sex", "Male", "Male", ">50K", "<=50K"), readme),
        ("a column with 3 values in 4000 rows", sparse, "income", sex, readme),
        ("a text ID column", ided, "income", sex, readme),
        ("race: six groups", adult, "income", race, readme),
        ("numeric, group given as texts", numeric, "y", zorv_core.BiasParams("group", "1", "0", 1, 0), None),
        ("numeric, a group value not present", numeric, "y", zorv_core.BiasParams("group", 2, 0, 1, 0), None),
        ("numeric, a third label", numeric.assign(y=rng.integers(0, 3, 2000)), "y", numeric_params, None),
        ("numeric, a bool label", numeric.assign(y=numeric["y"].astype(bool)), "y",
         zorv_core.BiasParams("group", 1, 0, True, False), None),
        ("numeric, a bool group", numeric.assign(group=numeric["group"].astype(bool)), "y",
         zorv_core.BiasParams("group", True, False, 1, 0), None),
        ("numeric, nullable integers with gaps", numeric.assign(x2=pd.array(np.where(numeric["x2"] < 5, None, numeric["x2"]), dtype="Int64")),
         "y", numeric_params, None),
        ("numeric, a date column", numeric.assign(when=pd.Timestamp("2024-01-01") + pd.to_timedelta(numeric["x2"], "D")),
         "y", numeric_params, None),
    ]


def tables():
    import zorv_core
    from sklearn.tree import DecisionTreeClassifier

    for name, frame, label, params, transforms in messy_tables():
        with collecting() as texts, contextlib.redirect_stdout(io.StringIO()):
            try:
                loader = zorv_core.dataset_loader_from_pandas(frame, label=label, bias_params=params,
                                                              transforms=transforms)
            except ValueError as error:
                texts.append(("error", str(error)))
                loader = None
            states = []
            if loader is not None:
                model = zorv_core.Model(DecisionTreeClassifier(max_depth=6, random_state=0))
                data = zorv_core.DataPipeline(loader, model=model, record_to_db=False)
                data.run()
                states.append(f"data pipeline {data.state.name}")
                rows = len(loader.initial_dataset.y_train)
                step = zorv_core.ResampleCustomSegmentsStep(segment_masks={"all": np.ones(rows, bool)})
                repair = zorv_core.RepairResamplePipeline(data, steps=[step], record_to_db=False)
                repair.run()
                states.append(f"repair {repair.state.name}")
        print(f"{name}: {', '.join(states) or 'not loaded'}")
        for kind, text in texts:
            if "removed the column encoding the protected" not in text:
                print(f"  [{kind}, {len(text)}] {text[:SHOWN]}")


if __name__ == "__main__":
    for road in sys.argv[1:] or ["quickstart", "compas", "tables"]:
        {"quickstart": quickstart, "compas": compas, "tables": tables}[road]()

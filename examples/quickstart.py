"""Quick start: the bundled census-income sample, its bias parameters, a data set and a loader."""
import numpy as np

import zorv_core

data = zorv_core.load_sample("adult")
print(f"Sample: {len(data)} rows, columns {', '.join(data.columns)}")

params = zorv_core.BiasParams(
    protected="sex", privileged="Male", unprivileged="Female",
    positive_outcome_label=">50K", negative_outcome_label="<=50K",
)
print(params)

features = ["age", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
rng = np.random.default_rng(2)
in_train = rng.random(len(data)) < 0.75
train, valid = data[in_train], data[~in_train]
dataset = zorv_core.Dataset(
    x_train=train[features].to_numpy(), y_train=train["income"].to_numpy(),
    protected_train=train["sex"].to_numpy(),
    x_valid=valid[features].to_numpy(), y_valid=valid["income"].to_numpy(),
    protected_valid=valid["sex"].to_numpy(),
    col={"features_col": np.array(features), "cat_col": [], "cont_col": features},
    name="adult",
)
print(f"Data set {dataset.name!r} ({dataset.id}): {len(dataset.x_train)} training and "
      f"{len(dataset.x_valid)} validation rows")
for group in (params.privileged, params.unprivileged):
    rows = dataset.protected_train == group
    rate = np.mean(dataset.y_train[rows] == params.positive_outcome_label)
    print(f"  {group:6}: {rows.sum():6} training rows, {rate:.1%} with the favourable outcome")

# The loader does the same from the raw table: it marks "?" as missing, drops incomplete
# rows, label-encodes the categorical columns (and the bias parameters with them), and
# splits the rows with a seed into training, validation and test parts.
loader = zorv_core.dataset_loader_from_pandas(
    data, label="income", bias_params=params, name="adult",
    transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels],
)
initial = loader.get_initial_dataset()
x_test, y_test, protected_test = loader.get_test_data()
print(f"Loader: splits {loader.splits} (seed {loader.random_seed}): {len(initial.x_train)} training, "
      f"{len(initial.x_valid)} validation and {len(x_test)} test rows")
print(f"  {len(initial.col['cat_col'])} categorical and {len(initial.col['cont_col'])} continuous features")
encoded = loader.bias_params
print(f"  encoded: sex {params.privileged} -> {encoded.privileged}, {params.unprivileged} -> "
      f"{encoded.unprivileged}; income {params.positive_outcome_label} -> {encoded.positive_outcome_label}, "
      f"{params.negative_outcome_label} -> {encoded.negative_outcome_label}")
for group, code in ((params.privileged, encoded.privileged), (params.unprivileged, encoded.unprivileged)):
    rows = initial.protected_train == code
    rate = np.mean(initial.y_train[rows] == encoded.positive_outcome_label)
    print(f"  {group:6}: {rows.sum():6} training rows, {rate:.1%} with the favourable outcome")

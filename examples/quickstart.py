"""Quick start: the bundled census-income sample, its bias parameters and a data set."""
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

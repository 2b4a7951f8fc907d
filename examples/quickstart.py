"""Quick start: the bundled census-income sample, its bias parameters, a data set, a preset
model fitted on it and the model's group fairness metrics."""
import numpy as np

import zorv_core

data = zorv_core.load_sample("adult")
print(f"Sample: {len(data)} rows, columns {', '.join(data.columns)}")

params = zorv_core.BiasParams(
    protected="sex", privileged="Male", unprivileged="Female",
    positive_outcome_label=">50K", negative_outcome_label="<=50K",
)
print(params)

# A few text columns become integer codes, simply, so that the model can use them.
numeric = ["age", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
categorical = ["workclass", "marital-status", "occupation", "relationship", "race"]
for column in categorical:
    data[column] = data[column].astype("category").cat.codes
features = numeric + categorical

rng = np.random.default_rng(2)
in_train = rng.random(len(data)) < 0.75
train, valid = data[in_train], data[~in_train]
dataset = zorv_core.Dataset(
    x_train=train[features].to_numpy(), y_train=train["income"].to_numpy(),
    protected_train=train["sex"].to_numpy(),
    x_valid=valid[features].to_numpy(), y_valid=valid["income"].to_numpy(),
    protected_valid=valid["sex"].to_numpy(),
    col={"features_col": np.array(features), "cat_col": categorical, "cont_col": numeric},
    name="adult",
)
print(f"Data set {dataset.name!r} ({dataset.id}): {len(dataset.x_train)} training and "
      f"{len(dataset.x_valid)} validation rows")
for group in (params.privileged, params.unprivileged):
    rows = dataset.protected_train == group
    rate = np.mean(dataset.y_train[rows] == params.positive_outcome_label)
    print(f"  {group:6}: {rows.sum():6} training rows, {rate:.1%} with the favourable outcome")

model = zorv_core.DefaultRandomForestClassifier()
model.fit(dataset.x_train, dataset.y_train)
pred = model.predict(dataset.x_valid)
print(f"{model.NAME} model, validation accuracy {zorv_core.accuracy(pred=pred, label=dataset.y_valid)['accuracy']}")

# Every metric takes the same keywords; each returns {its name: value}.
group_args = dict(
    pred=pred, label=dataset.y_valid, protected=dataset.protected_valid,
    privileged=params.privileged, unprivileged=params.unprivileged,
    positive_outcome_label=params.positive_outcome_label,
    negative_outcome_label=params.negative_outcome_label,
)
print(f"  {'metric':20} {params.privileged:>8} {params.unprivileged:>8} {'difference':>11}")
for metric in (zorv_core.accuracy, zorv_core.true_pos_rate, zorv_core.true_neg_rate,
               zorv_core.demographic_parity):
    name = metric.__name__
    _, privileged, _, unprivileged = zorv_core.metric_protected(metric, **group_args)[name]
    difference = zorv_core.metric_diff(metric, **group_args)[name]
    print(f"  {name:20} {privileged:8.3f} {unprivileged:8.3f} {difference:+11.3f}")

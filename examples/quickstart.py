"""Quick start: the bundled census-income sample, a loader, and a small pipeline that fits a
preset classifier and measures it for the privileged and the unprivileged group."""
from types import SimpleNamespace

import numpy as np

import zorv_core
from zorv_core import Pipeline, Step

data = zorv_core.load_sample("adult")
print(f"Sample: {len(data)} rows, columns {', '.join(data.columns)}")

params = zorv_core.BiasParams(
    protected="sex", privileged="Male", unprivileged="Female",
    positive_outcome_label=">50K", negative_outcome_label="<=50K",
)
print(params)

# The loader marks "?" as missing, drops incomplete rows, label-encodes the categorical
# columns (and the bias parameters with them), and splits the rows with a seed into
# training, validation and test parts.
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


# Steps exchange their results through the pipeline's store.
class FitPresetStep(Step):
    def execute(self, log, pipeline, **kwargs):
        dataset = pipeline.store.dataset
        pipeline.model.fit(dataset.x_train, dataset.y_train)
        log.info("Fitted %s", pipeline.model.NAME)


class GroupMetricsStep(Step):
    METRICS = (zorv_core.accuracy, zorv_core.true_pos_rate, zorv_core.true_neg_rate,
               zorv_core.demographic_parity)

    def execute(self, log, pipeline, **kwargs):
        dataset, bias = pipeline.store.dataset, pipeline.store.bias_params
        # Every metric takes the same keywords and returns {its name: value}.
        args = dict(
            pred=pipeline.model.predict(dataset.x_valid), label=dataset.y_valid,
            protected=dataset.protected_valid, privileged=bias.privileged,
            unprivileged=bias.unprivileged, positive_outcome_label=bias.positive_outcome_label,
            negative_outcome_label=bias.negative_outcome_label,
        )
        pipeline.store.group_metrics = {
            metric.__name__: (zorv_core.metric_protected(metric, **args)[metric.__name__],
                              zorv_core.metric_diff(metric, **args)[metric.__name__])
            for metric in self.METRICS
        }


class BaselinePipeline(Pipeline):
    TYPE = "baseline"

    def __init__(self, loader, model, **kwargs):
        self.model = model
        super().__init__(**kwargs)
        self.store.dataset = loader.get_initial_dataset()
        self.store.bias_params = loader.bias_params

    def init_steps(self):
        self.steps = [FitPresetStep(), GroupMetricsStep()]


# Projects are not stored yet: the pipeline gets a stand-in project and stays unrecorded.
pipeline = BaselinePipeline(loader, zorv_core.DefaultRandomForestClassifier(), name="Quickstart",
                            project=SimpleNamespace(id=None), record_to_db=False)
pipeline.run()
print(f"Pipeline {pipeline.name}: {pipeline.state.name}")
print(f"  {'metric':20} {params.privileged:>8} {params.unprivileged:>8} {'difference':>11}")
for name, ((_, privileged, _, unprivileged), difference) in pipeline.store.group_metrics.items():
    print(f"  {name:20} {privileged:8.3f} {unprivileged:8.3f} {difference:+11.3f}")

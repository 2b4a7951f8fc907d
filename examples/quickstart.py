"""Quick start: the bundled census-income sample, a loader, and a data pipeline that fits the
preset random forest, measures it for the privileged and the unprivileged group, computes the
false-negative KPIs and bins the continuous features. Then the main road: identify the biased
segments, repair the data set by resampling, refit and measure in a debias pipeline, and report
its KPIs to the project."""
import numpy as np

import zorv_core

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

# Runs are filed under the current project of the local database: the default project
# until another is chosen with zorv_core.set_current_project or created with zorv_core.Project.
project = zorv_core.get_current_project()
print(f"Project: {project}")
metrics = [zorv_core.accuracy, zorv_core.true_pos_rate, zorv_core.true_neg_rate, zorv_core.demographic_parity,
           zorv_core.equal_opportunity]
pipeline = zorv_core.DataPipeline(loader, metrics=metrics, name="Quickstart")
pipeline.run()
print(f"Pipeline {pipeline.name}: {pipeline.state.name}, steps {', '.join(type(s).__name__ for s in pipeline.steps)}")

# The metric maps hold, under the pipeline's name, one result map per metric: on all
# validation rows, per group, and as the privileged-minus-unprivileged difference.
overall = {name: value for m in pipeline.get_metrics_for_pipeline()[pipeline.name] for name, value in m.items()}
groups = {name: value for m in pipeline.get_protected_metrics()[pipeline.name] for name, value in m.items()}
differences = {name: value for m in pipeline.get_diff_metrics()[pipeline.name] for name, value in m.items()}
print(f"  {'metric':20} {'all':>8} {params.privileged:>8} {params.unprivileged:>8} {'difference':>11}")
for name, (_, privileged, _, unprivileged) in groups.items():
    all_rows = f"{overall[name]:8.3f}" if name in overall else f"{'':8}"
    difference = f"{differences[name]:+11.3f}" if name in differences else ""
    print(f"  {name:20} {all_rows} {privileged:8.3f} {unprivileged:8.3f} {difference}")

# False negatives: validation rows with the favourable label predicted unfavourably.
print("KPIs:")
for name, value in pipeline.store.kpis.items():
    print(f"  {name:45} {value:.3f}" if isinstance(value, float) else f"  {name:45} {value}")
print("Cut points of the binned continuous features:")
for name, cuts in pipeline.store.feature_thresholds.items():
    print(f"  {name:15} {np.array2string(cuts, precision=1, max_line_width=120)}")

# The main road: an identify pipeline finds the biased segments, a repair pipeline resamples
# the others into a repaired data set, and the debias pipeline runs both as its phases, refits
# its own model on the repaired data set, measures it and reports its KPIs to the project.
identify = zorv_core.IdentifyBiasSources(pipeline)
repair = zorv_core.RepairResamplePipeline(pipeline)
debias = zorv_core.DebiasPipeline(pipeline, identify_pipeline=identify, repair_pipeline=repair, name="Debiased")
debias.run()
biased = debias.store.biased_segment_labels
print(f"Debias pipeline {debias.name}: {debias.state.name}; {len(debias.get_identify_segment_all_labels())} "
      f"segments, {len(biased)} biased: {', '.join(map(str, biased[:5]))}{', ...' if len(biased) > 5 else ''}")
print(f"  {debias.get_kpis()['nr_issues_found']} issues found in {debias.get_kpis()['nr_issues_tested']} tests; "
      f"repaired data set: {len(debias.get_repaired_dataset().x_train)} training rows")
before, after = pipeline.store.kpis, debias.get_kpis()
print(f"  {'KPI':45} {'before':>8} {'after':>8} {'decrease %':>11}")
for name, decrease in (("diff_priv_unpriv_due_mislabel", "decrease_in_diff_priv_unpriv_due_mislabel"),
                       ("nr_customers_mislabeled_due_bias", "decrease_in_nr_customers_mislabeled_due_bias"),
                       ("additional_good_customers_potential_gain", "percentage_capture_additional_good_customers")):
    print(f"  {name:45} {before[name]:8.3f} {after[name]:8.3f} {after[decrease]:11.1f}")

# The project keeps every run's KPIs in the local database, also across sessions.
kpis = project.kpis
print(f"Project {project.name}: {kpis['nr_pipelines_run']} runs ({', '.join(kpis['types_pipeline_run'])}), "
      f"{len(project.get_all_data_pipelines())} stored pipelines")
for name in ("percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
             "additional_good_customers_potential_gain"):
    print(f"  {name:45} {kpis[name]:.3f}")
print(project.get_kpis_dataframe()[["pipeline_name", "diff_priv_unpriv_due_mislabel",
                                   "additional_good_customers_potential_gain"]].tail(3).to_string())

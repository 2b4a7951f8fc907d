"""What the tests pin about the package's public surface, in one place: the package lists, the
steps module's members and their declared parameter types, the schema version, the records'
columns and the KPI fields. A new public name, step, pipeline, record column or KPI field is one
line here for each list it joins (CONTRIBUTING.md says which)."""
from typing import Callable, List

import zorv_core

# zorv_core.__all__, in its order (the project functions are listed twice there).
ROOT_NAMES = [
    "BiasParams",
    "Dataset",
    "DatasetLoader",
    "dataset_loader_from_pandas",
    "ProxyIssueDecisionTree",
    "CorrelationIssueDecisionTree",
    "SkewIssueDecisionTree",
    "dataset_loader_from_csv",
    "split_dataset",
    "guess_cont_cat_col",
    "save_obj",
    "load_obj",
    "flag_biased_groups",
    "abscorrcoef",
    "safecorrcoef",
    "Dropna",
    "EncodeLabels",
    "ConvertUnknownToNaN",
    "Pipeline",
    "Step",
    "DataPipeline",
    "DebiasPipeline",
    "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto",
    "RepairResamplePipeline",
    "ResampleBiasedSegmentsStep",
    "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "resample_group",
    "make_repaired_dataset",
    "Model",
    "DefaultRandomForestClassifier",
    "DefaultXGBoostClassifier",
    "DefaultLogisticRegression",
    "accuracy",
    "true_pos_rate",
    "true_neg_rate",
    "equal_opportunity",
    "demographic_parity",
    "equal_odds_tnr",
    "equal_odds_tpr",
    "metric_diff",
    "metric_protected",
    "Store",
    "FitModelStep",
    "CalculateMetricsStep",
    "FitSegmentStep",
    "GetGroupLabelStep",
    "RankBiasedSegmentsStep",
    "FitRepairedModelStep",
    "CalculateRepairedMetricsStep",
    "load_sample",
    "predictions_changed",
    "CalculatePipelineChangeStatsStep",
    "BinningStep",
    "make_binned_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "EvaluateSourcesBiasStep",
    "EvaluateDebiasPipeline",
    "PipelineState",
    "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep",
    "get_current_project",
    "get_all_projects",
    "set_current_project",
    "TargetLeakageStep",
    "DemographicLeakageStep",
    "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto",
    "__version__",
    "get_current_project",
    "get_all_projects",
    "set_current_project",
    "Project",
    "zorv_login",
    "zorv_logout",
    "individual_fairness",
    "individual_fairness_cf",
]

# zorv_core.pipelines.__all__, in its order, with the module of zorv_core.pipelines that defines
# each name.
PIPELINES_NAMES = [
    ("DataPipeline", "data_pipeline"),
    ("DebiasPipeline", "debias_pipeline"),
    ("IdentifyBiasSources", "identify_pipeline"),
    ("IdentifyBiasSourcesAuto", "identify_pipeline_auto"),
    ("RepairResamplePipeline", "repair_pipeline"),
    ("FitModelStep", "steps"),
    ("CalculateMetricsStep", "steps"),
    ("GetGroupLabelStep", "steps"),
    ("FitSegmentStep", "steps"),
    ("RankBiasedSegmentsStep", "steps"),
    ("ResampleBiasedSegmentsStep", "steps"),
    ("resample_group", "steps"),
    ("make_repaired_dataset", "steps"),
    ("ResampleUnbiasedSegmentsStep", "steps"),
    ("ResampleCustomSegmentsStep", "steps"),
    ("FitRepairedModelStep", "steps"),
    ("CalculateRepairedMetricsStep", "steps"),
    ("CalculatePipelineChangeStatsStep", "steps"),
    ("BinningStep", "steps"),
    ("make_binned_dataset", "steps"),
    ("NearestNeighborsStep", "steps"),
    ("ProfilerStep", "steps"),
    ("ProtectedStatsStep", "steps"),
    ("EvaluateSourcesBiasStep", "debias_pipeline"),
    ("EvaluateDebiasPipeline", "evaluate_debias_pipeline"),
    ("DebiasPipelineKPIsStep", "steps"),
    ("DataPipelineKPIsStep", "steps"),
    ("TargetLeakageStep", "steps"),
    ("DemographicLeakageStep", "steps"),
    ("IdentifyFeatureLeakPipeline", "identify_pipeline"),
    ("IdentifyFeatureLeakPipelineAuto", "identify_pipeline_auto"),
]

# The members of zorv_core.pipelines.steps, in declaration order (classes are steps, the
# lower-case names module functions).
STEPS_MEMBERS = [
    "FitModelStep",
    "CalculateMetricsStep",
    "GetGroupLabelStep",
    "generate_cluster_labels",
    "FitSegmentStep",
    "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep",
    "ResampleUnbiasedSegmentsStep",
    "resample_group",
    "make_repaired_dataset",
    "ResampleCustomSegmentsStep",
    "FitRepairedModelStep",
    "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "BinningStep",
    "make_binned_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "DataPipelineKPIsStep",
    "DebiasPipelineKPIsStep",
    "TargetLeakageStep",
    "DemographicLeakageStep",
    "GetTreeSegmentLabelStep",
]

# The parameter types each step's constructor declares; its other parameters, and the
# constructors of the steps not named here, declare none.
STEP_DECLARED_TYPES = {
    "CalculateMetricsStep": {"metrics": list},
    "FitSegmentStep": {"model": zorv_core.Model, "fit_metrics": List[Callable]},
    "CalculateRepairedMetricsStep": {"step_metrics": list},
    "CalculatePipelineChangeStatsStep": {"metrics": list},
}

# Each record table as a database set up by this release declares it: column name, declared type,
# not null, stored default, primary key. A column that a schema version after 6 adds ends with
# that version: ("name", "JSON TEXT", 0, None, 0, 7).
RECORD_COLUMNS = {
    "schema_version": [
        ('version', 'INTEGER', 1, None, 1),
    ],
    "config": [
        ('key', 'VARCHAR', 1, None, 1),
        ('value', 'JSON TEXT', 0, None, 0),
    ],
    "user": [
        ('id', 'INTEGER', 1, None, 1),
        ('username', 'VARCHAR', 0, None, 0),
        ('password', 'VARCHAR', 0, None, 0),
        ('full_name', 'VARCHAR', 0, None, 0),
        ('is_active', 'BOOLEAN', 0, "'true'", 0),
        ('roles', 'VARCHAR', 0, None, 0),
    ],
    "project": [
        ('id', 'INTEGER', 1, None, 1),
        ('name', 'VARCHAR', 0, None, 0),
        ('owner_id', 'INTEGER', 0, None, 0),
        ('created_date', 'DATETIME', 0, None, 0),
        ('end_date', 'DATETIME', 0, None, 0),
        ('kpis', 'JSON TEXT', 0, None, 0),
        ('initial_pipeline_id', 'INTEGER', 0, None, 0),
        ('final_pipeline_id', 'INTEGER', 0, None, 0),
    ],
    "pipeline": [
        ('id', 'INTEGER', 1, None, 1),
        ('name', 'VARCHAR', 0, None, 0),
        ('type', 'VARCHAR', 0, None, 0),
        ('state', 'VARCHAR(8)', 0, None, 0),
        ('created_date', 'DATETIME', 0, None, 0),
        ('start_date', 'DATETIME', 0, None, 0),
        ('last_modified_date', 'DATETIME', 0, None, 0),
        ('project_id', 'INTEGER', 0, None, 0),
        ('algorithm_class', 'VARCHAR', 0, None, 0),
        ('raw_pipeline', 'BLOB', 0, None, 0),
        ('issues_summary', 'JSON TEXT', 0, None, 0),
        ('profiler_top5', 'JSON TEXT', 0, None, 0),
        ('parent_id', 'INTEGER', 0, None, 0),
    ],
    "datasetloader": [
        ('id', 'INTEGER', 1, None, 1),
        ('label', 'VARCHAR', 0, None, 0),
        ('test_splits', 'JSON TEXT', 0, None, 0),
        ('data_pipeline_id', 'INTEGER', 0, None, 0),
    ],
    "metrics": [
        ('id', 'INTEGER', 1, None, 1),
        ('pipeline_id', 'INTEGER', 0, None, 0),
        ('kind', 'VARCHAR', 0, None, 0),
        ('result', 'JSON TEXT', 0, None, 0),
    ],
    "biasparams": [
        ('id', 'INTEGER', 1, None, 1),
        ('dataloader_id', 'INTEGER', 0, None, 0),
        ('protected', 'JSON TEXT', 0, None, 0),
        ('privileged', 'JSON TEXT', 0, None, 0),
        ('unprivileged', 'JSON TEXT', 0, None, 0),
        ('positive_outcome_label', 'VARCHAR', 0, None, 0),
        ('negative_outcome_label', 'VARCHAR', 0, None, 0),
    ],
    "datasetrecord": [
        ('id', 'INTEGER', 1, None, 1),
        ('name', 'VARCHAR', 0, None, 0),
        ('kind', 'VARCHAR(8)', 0, None, 0),
        ('loader_id', 'INTEGER', 0, None, 0),
    ],
}

# The schema version of a database this release sets up or upgrades: 6, or the last version
# that adds a column.
SCHEMA_VERSION = max([6] + [column[5] for table in RECORD_COLUMNS.values() for column in table if len(column) > 5])

# The columns the schema versions after 6 add: (version, table, column name, declared type).
ADDED_COLUMNS = sorted((column[5], table, column[0], column[1]) for table, columns in RECORD_COLUMNS.items()
                       for column in columns if len(column) > 5)


def table_columns(table):
    """The columns of `table` as SQLite's table_info describes them (without the version)."""
    return [column[:5] for column in RECORD_COLUMNS[table]]


# The KPIs a pipeline run measures, in the order of its per-run KPI record and its store map
# kpis: name, whether a project keeps one data run's value as its baseline, the label of its
# column in PipelineRecord.KPI_COLUMNS (None: no column).
KPI_MEASURED = [
    ("percentage_fn_privileged", True, "percentage_fn_privileged"),
    ("percentage_fn_unprivileged", True, "percentage_fn_unprivileged"),
    ("diff_priv_unpriv_due_mislabel", True, "diff_mislabeled_due_bias"),
    ("nr_customers_mislabeled_due_bias", False, "mislabeled_due_bias"),
    ("additional_good_customers_potential_gain", True, "additional_prospects"),
]

# A debias run's percent decreases, in their order after the measured KPIs: name, the measured KPI
# it compares with the data pipeline's, the label of its KPI column (None: no column).
KPI_DECREASES = [
    ("decrease_in_diff_priv_unpriv_due_mislabel", "diff_priv_unpriv_due_mislabel", None),
    ("decrease_in_nr_customers_mislabeled_due_bias", "nr_customers_mislabeled_due_bias", None),
    ("percentage_capture_additional_good_customers", "additional_good_customers_potential_gain", None),
]

MEASURED_KPIS = [name for name, _, _ in KPI_MEASURED]
DECREASE_KPIS = [name for name, _, _ in KPI_DECREASES]
BASELINE_KPIS = [name for name, baseline, _ in KPI_MEASURED if baseline]

# The keys of a project's KPI map, in order: the counts and lists that Project.update_kpis
# keeps, the baseline of a data run, the decreases of the final debias run.
PROJECT_KPIS = (["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run",
                 "data_pipeline_kpis", "debias_pipeline_kpis"] + BASELINE_KPIS + DECREASE_KPIS)

# The keys of the per-run KPI records of a data run and of a debias run, in order.
DATA_RECORD_KEYS = ["pipeline_id", "pipeline_name", "nr_issues_tested", "nr_issues_found"] + MEASURED_KPIS + \
    DECREASE_KPIS
DEBIAS_RECORD_KEYS = ["pipeline_id", "pipeline_name", "nr_issues_found", "nr_issues_tested"] + MEASURED_KPIS + \
    DECREASE_KPIS

# PipelineRecord.KPI_COLUMNS, each label with the field of a per-run record that it shows (None for
# the first, the pipeline's own name).
KPI_COLUMN_FIELDS = [("pipeline name", None)] + [(label, name) for name, _, label in KPI_MEASURED + KPI_DECREASES
                                                 if label]
KPI_COLUMNS = tuple(label for label, _ in KPI_COLUMN_FIELDS)

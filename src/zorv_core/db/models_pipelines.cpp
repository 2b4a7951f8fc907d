// The records of stored pipelines and of what hangs off them: loaders, bias parameters,
// metric results and data sets.
#include "support/pyclass.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/package.hpp"

namespace zorv::models {

namespace {

py::object integer_key() {
    return column(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true);
}

py::object reference(const char* target) { return column(sa("Integer"), sa("ForeignKey")(target)); }

py::str pipeline_record_repr(py::object self) {
    return py::str("<PipelineRecord {} {}>").format(self.attr("id"), self.attr("type"));
}

void define_pipeline_record(py::module_& m, const py::object& base) {
    // Columns are made in the table's order: the table takes its columns in the order they
    // were made.
    py::object id = integer_key();
    py::object name = column(sa("String"));
    py::object type = column(sa("String"));
    py::object state = column(sa("Enum")(module_attr("pipeline", "PipelineState")));
    py::object created_date = column(sa("DateTime"), py::arg("default") = utc_now_default());
    py::object start_date = column(sa("DateTime"));
    py::object last_modified_date = column(sa("DateTime"));
    py::object project_id = reference("project.id");
    py::object kpi_columns =
        py::make_tuple("pipeline name", "percentage_fn_privileged", "percentage_fn_unprivileged",
                       "diff_mislabeled_due_bias", "mislabeled_due_bias", "additional_prospects");
    support::ClassBuilder(m, "PipelineRecord",
                          "The record of a recorded pipeline: its name, type, state, dates, project,\n"
                          "model name, pickled form and the results of its last run.")
        .base(base)
        .entry("__tablename__", py::str("pipeline"))
        .entry("id", id)
        .entry("name", name)
        .entry("type", type)
        .entry("state", state)
        .entry("created_date", created_date)
        .entry("start_date", start_date)
        .entry("last_modified_date", last_modified_date)
        .entry("project_id", project_id)
        .entry("algorithm_class", column(sa("String")))
        .entry("raw_pipeline", column(sa("LargeBinary")))
        .entry("issues_summary", column(sa("JSON")))
        .entry("profiler_top5", column(sa("JSON")))
        .entry("parent_id", reference("pipeline.id"))
        // The project table points at pipelines too, so the link names its column; its
        // project_id is written by a later UPDATE when both rows are new, which breaks the
        // insert cycle between the two tables.
        .entry("project",
               relationship("ProjectRecord", settings({{"foreign_keys", py::make_tuple(project_id)},
                                                       {"post_update", py::bool_(true)},
                                                       {"backref", backref("data_pipelines")}})))
        .entry("metrics", relationship("MetricsRecord", settings({{"back_populates", py::str("pipeline")}})))
        .entry(
            "children",
            relationship(
                "PipelineRecord",
                settings({{"backref", backref("parent", settings({{"remote_side", py::make_tuple(id)}}))}})))
        .entry("KPI_COLUMNS", kpi_columns)
        .method("__repr__", &pipeline_record_repr)
        .build();
}

py::str dataset_loader_record_repr(py::object self) {
    return py::str("<DatasetLoaderRecord {} {}>").format(self.attr("id"), self.attr("label"));
}

void define_dataset_loader_record(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "DatasetLoaderRecord",
                          "The loader settings of a stored pipeline: the label column and the split\n"
                          "fractions.")
        .base(base)
        .entry("__tablename__", py::str("datasetloader"))
        .entry("id", integer_key())
        .entry("label", column(sa("String")))
        .entry("test_splits", column(sa("JSON")))
        .entry("data_pipeline_id",
               column(sa("Integer"), sa("ForeignKey")("pipeline.id", py::arg("ondelete") = "CASCADE")))
        .entry("data_pipeline", relationship("PipelineRecord", settings({{"backref", backref("datasets")}})))
        .method("__repr__", &dataset_loader_record_repr)
        .build();
}

py::str metrics_record_repr(py::object self) {
    return py::str("<Metric: {} {}>").format(self.attr("kind"), self.attr("result"));
}

void define_metrics_record(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "MetricsRecord", "One metric result of one pipeline run.")
        .base(base)
        .entry("__tablename__", py::str("metrics"))
        .entry("id", integer_key())
        .entry("pipeline_id", reference("pipeline.id"))
        .entry("kind", column(sa("String")))
        .entry("result", column(sa("JSON")))
        .entry("pipeline", relationship("PipelineRecord", settings({{"back_populates", py::str("metrics")}})))
        .method("__repr__", &metrics_record_repr)
        .build();
}

void define_bias_params_record(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "BiasParamsRecord",
                          "The bias parameters of a loader record, as the caller gave them.")
        .base(base)
        .entry("__tablename__", py::str("biasparams"))
        .entry("id", column(sa("Integer"), py::arg("primary_key") = true))
        .entry("dataloader_id", reference("datasetloader.id"))
        .entry("protected", column(sa("JSON")))
        .entry("privileged", column(sa("JSON")))
        .entry("unprivileged", column(sa("JSON")))
        .entry("positive_outcome_label", column(sa("String")))
        .entry("negative_outcome_label", column(sa("String")))
        .entry("dataloader",
               relationship("DatasetLoaderRecord", settings({{"backref", backref("bias_params")}})))
        .build();
}

void define_dataset_record(py::module_& m, const py::object& base) {
    py::object kind = support::define_enum(
        m, "DatasetKind", {{"INITIAL", py::str("initial")}, {"REPAIRED", py::str("repaired")}},
        "The two kinds of dataset");
    support::ClassBuilder(m, "DatasetRecord", "One data set of a loader record.")
        .base(base)
        .entry("__tablename__", py::str("datasetrecord"))
        .entry("id", column(sa("Integer"), py::arg("primary_key") = true))
        .entry("name", column(sa("String")))
        .entry("kind", column(sa("Enum")(kind)))
        .entry("loader_id", reference("datasetloader.id"))
        .entry("loader", relationship("DatasetLoaderRecord"))
        .build();
}

}  // namespace

void define_pipeline_records(py::module_& m, const py::object& base) {
    define_pipeline_record(m, base);
    define_dataset_loader_record(m, base);
    define_metrics_record(m, base);
    define_bias_params_record(m, base);
    define_dataset_record(m, base);
    py::list fields;
    for (const char* field : {"name", "value"}) fields.append(py::str(field));
    m.attr("KPIRecord") = support::lazy_attr<"collections", "namedtuple">()(
        "KPI", fields, py::arg("module") = m.attr("__name__"));
}

}  // namespace zorv::models

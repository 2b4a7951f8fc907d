// The records of stored pipelines and of what hangs off them: loaders, bias parameters,
// metric results and data sets.
#include <iterator>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/kpi_fields.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipeline_stored.hpp"
#include "zorv_core/project.hpp"
#include "zorv_core/require.hpp"

namespace zorv::models {

namespace {

// An integer primary key that is also indexed. The pipeline, loader and metrics tables use it. The
// bias-parameter and data-set tables build their own key without the index.
py::object integer_key() {
    return column(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true);
}

// An integer column with a foreign key to a "table.column" target such as "pipeline.id". The key
// has no ondelete rule, so the loader's link to its pipeline builds its own column to get CASCADE.
py::object reference(const char* target) { return column(sa("Integer"), sa("ForeignKey")(target)); }

py::str pipeline_record_repr(py::object self) {
    // Before the first flush the id is still None, so a new record shows as "<PipelineRecord None
    // ...>".
    return py::str("<PipelineRecord {} {}>").format(self.attr("id"), self.attr("type"));
}

// What pickling a pipeline raises when one of its attributes cannot be pickled by reference.
bool is_pickling_refusal(const py::error_already_set& error) {
    // Both error types count as a refusal. The same predicate decides whether pickled_pipeline
    // explains and possibly swallows an error, and it is handed to stored::unpicklable_path as its
    // test.
    return error.matches(support::lazy_attr<"pickle", "PicklingError">()) ||
           error.matches(PyExc_AttributeError);
}

// The pipeline's pickled form as the database keeps it (without data sets and model fits), or
// None for a pipeline that cannot be pickled while a test is running (the test then needs no
// pickled form); outside tests the error reaches the caller.
// Add to the refusal which pipeline it was, where the pipeline holds what cannot be pickled,
// and how not to store it. The error stays the same object, of the same type.
void explain_refusal(const py::object& pipeline, py::error_already_set& error) {
    // Stays empty when the search finds no attribute or fails with an ordinary exception. The
    // message then leaves out the ", attribute ..." part.
    std::string where;
    try {
        where = stored::unpicklable_path(pipeline, &is_pickling_refusal);
    } catch (py::error_already_set& failed) {
        // Only Exception subclasses are absorbed. Anything outside that hierarchy keeps
        // propagating and replaces the pickling error.
        if (!failed.matches(PyExc_Exception)) throw;  // the search itself failed: name no attribute
    }
    // For an empty `where` the text is " (pipeline <name>: a pipeline is pickled ...)". The
    // leading " (" and the closing ")" are what the substr below strips for the note form.
    const std::string text = " (pipeline " + support::repr_text(pipeline.attr("name")) +
                             (where.empty() ? "" : ", attribute " + where) +
                             ": a pipeline is pickled for the database when it is created; one built "
                             "with record_to_db=False is not stored)";
    // The exception object is changed in place, so a later bare `throw;` of the same
    // error_already_set carries the added text.
    py::object exception = error.value();
    const py::tuple args = exception.attr("args");
    // The text is appended only when the sole argument is a string, so str(exception) shows it.
    // With no arguments, several, or a non-string one, the args are untouched and the text goes
    // into a note. substr(2, size-3) drops the two leading characters and the final ")".
    if (args.size() == 1 && PyUnicode_Check(py::object(args[0]).ptr()))
        exception.attr("args") = py::make_tuple(support::str_text(args[0]) + text);
    else
        exception.attr("add_note")(text.substr(2, text.size() - 3));
}

py::object pickled_pipeline(const py::object& pipeline) {
    try {
        // Errors that are not refusals leave unchanged and without the explanation.
        return stored_form(pipeline);
    } catch (py::error_already_set& error) {
        if (!is_pickling_refusal(error)) throw;
        explain_refusal(pipeline, error);
        // The test is whether the environment has PYTEST_CURRENT_TEST. Outside it the explained
        // error is rethrown as the same object.
        if (!support::contains(support::module_state<"os", "environ">(), py::str("PYTEST_CURRENT_TEST")))
            throw;
        // The exception is passed as exc_info, so the log keeps its traceback and the text added
        // above.
        py::object exception = support::caught(error);
        module().attr("logger").attr("warning")(
            py::str("Pipeline {!r} is stored without its pickled form: it cannot be pickled ({})")
                .format(pipeline.attr("name"), py::repr(exception)),
            py::arg("exc_info") = exception);
        // The record is then written with a NULL raw_pipeline, and its pipeline_object reads as
        // None.
        return py::none();
    }
}

py::object pipeline_record_to_db(py::object cls, py::object session, py::object pipeline) {
    // Pickling happens before the record is built. A refusal outside tests therefore leaves the
    // session without anything from this pipeline.
    py::object raw = pickled_pipeline(pipeline);
    py::object record =
        cls(py::arg("name") = pipeline.attr("name"), py::arg("type") = pipeline.attr("TYPE"),
            py::arg("state") = pipeline.attr("state"), py::arg("project_id") = pipeline.attr("project_id"),
            py::arg("raw_pipeline") = raw,
            py::arg("algorithm_class") = pipeline.attr("get_algorithm_class_name")());
    // Nothing is flushed here, so record.id stays None until the caller flushes or commits.
    session.attr("add")(record);
    // A pipeline without a dataset_loader attribute, or with None there, gets no loader or
    // bias-parameter records.
    py::object loader = support::attr_or_none(pipeline, "dataset_loader");
    // Assigning data_pipeline links the loader record through the relationship. Its
    // data_pipeline_id is filled at flush, once this record has an id.
    if (!loader.is_none())
        module().attr("DatasetLoaderRecord").attr("to_db")(session, loader).attr("data_pipeline") = record;
    return record;
}

// A new object at every read: the pipeline as it was constructed, with this row's id,
// reporting to the live handle of its project.
py::object pipeline_record_pipeline_object(py::object self) {
    py::object raw = self.attr("raw_pipeline");
    if (raw.is_none()) return py::none();
    // The row's id is given to restore_stored_form and also set on the result below. The restored
    // object carries this id whatever restore_stored_form does with it.
    py::object pipeline = restore_stored_form(raw, self.attr("id"));
    pipeline.attr("id") = self.attr("id");
    // A row outside a session (detached) binds the pipeline to no file.
    py::object session = support::lazy_attr<"sqlalchemy.orm", "object_session">()(self);
    // The relationship is passed as a callable, so self.project is read only if live_project asks
    // for it.
    py::object project = live_project(self.attr("project_id"), [&] { return self.attr("project"); }, session);
    // A None project leaves the restored pipeline's own project attribute in place.
    if (!project.is_none()) pipeline.attr("project") = project;
    // Only a row attached to a session binds the pipeline to a file.
    if (!session.is_none()) bind_to_file(pipeline, session);
    return pipeline;
}

bool pipeline_record_is_complete(py::object self) {
    // A state of None compares unequal to COMPLETE, so such a record reads as not complete.
    return support::compare(self.attr("state"), module_attr("pipeline", "PipelineState").attr("COMPLETE"),
                            Py_EQ);
}

// The label of the first KPI column, which shows the pipeline's own name; the others are the
// KPI fields' labels (`kpi::kColumns`), each showing that field of the pipeline's latest run.
constexpr const char* kNameColumn = "pipeline name";

py::tuple kpi_columns() {
    // The name label comes first. Its position 0 is what pipeline_record_kpis relies on when it
    // puts the pipeline's name there.
    py::list labels;
    labels.append(kNameColumn);
    for (const kpi::Field& field : kpi::kColumns) labels.append(field.column);
    // With N entries in kpi::kColumns the tuple holds N+1 labels, in kpi::kColumns order after the
    // name. A tuple keeps the shared class attribute from being changed in place.
    return py::tuple(labels);
}

// This pipeline's latest per-run KPI record in its project's KPI map: data-pipeline runs
// first, then debias-pipeline runs; None when it has none.
py::object latest_kpi_run(const py::object& self) {
    py::object project = self.attr("project");
    // A record without a project has no KPI map to search.
    if (project.is_none()) return py::none();
    py::object kpis = project.attr("kpis");
    // A KPI map that is not a dict, for instance None on a row never written, gives no run instead
    // of raising.
    if (!py::isinstance<py::dict>(kpis)) return py::none();
    py::object id = self.attr("id");
    for (const char* list : {kpi::kDataPipelineKpis, kpi::kDebiasPipelineKpis}) {
        py::object runs = kpis.attr("get")(list);
        // A missing or non-list entry skips that list. The debias list is searched only when the
        // data-pipeline list has no match.
        if (!py::isinstance<py::list>(runs)) continue;
        py::object found = py::none();
        // Each match overwrites `found`, so the last matching dict in list order wins. For
        // pipeline id 3 and runs whose pipeline ids are [3, 5, 3], the third run is returned.
        // Entries that are not dicts are skipped.
        for (py::handle run : runs)
            if (py::isinstance<py::dict>(run) &&
                support::compare(run.attr("get")(kpi::kPipelineId), id, Py_EQ))
                found = py::reinterpret_borrow<py::object>(run);
        if (!found.is_none()) return found;
    }
    return py::none();
}

py::list pipeline_record_kpis(py::object self) {
    py::object make = module().attr("KPIRecord");
    py::object run = latest_kpi_run(self);
    py::list out;
    std::size_t i = 0;
    // KPI_COLUMNS is read through self, so a subclass or instance value overrides the class tuple.
    // The loop follows its length.
    for (py::handle column : self.attr("KPI_COLUMNS")) {
        // Column i>0 maps to kpi::kColumns[i-1]. With three fields, column 2 reads
        // kColumns[1].name from the run. Columns past the last field get a null name and so a None
        // value.
        const char* field = i >= 1 && i - 1 < kpi::kColumns.size() ? kpi::kColumns[i - 1].name : nullptr;
        py::object value = py::none();
        if (i == 0)
            value = self.attr("name");
        else if (field && !run.is_none())
            value = run.attr("get")(field);
        out.append(make(column, value));
        ++i;
    }
    return out;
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
    // The column objects are kept in variables because the relationships below name them:
    // project_id in foreign_keys and id in remote_side.
    py::object project_id = reference("project.id");
    // remote_side=(id) makes `parent` the many-to-one side, so a row's parent_id points at its
    // parent's id. "metrics" and MetricsRecord's "pipeline" name each other through back_populates
    // and must stay paired.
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
        .entry("issues_summary", json_column())
        .entry("profiler_top5", json_column())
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
        .entry("KPI_COLUMNS", kpi_columns())
        .class_method("to_db", &pipeline_record_to_db, py::arg("session"), py::arg("pipeline"),
                      "A new record of `pipeline` (its name, type, state, project, model name and\n"
                      "pickled form, which leaves out the data sets, model fits and step rows it\n"
                      "reaches), added to `session` with the records of its loader and bias\n"
                      "parameters when it has a loader; neither flushed nor committed.")
        .property("pipeline_object", &pipeline_record_pipeline_object,
                  "The stored pipeline as it was constructed, restored from its pickled form with\n"
                  "this record's id; a new object at every read, None without a pickled form.\n"
                  "Restoring runs code named in the stored bytes: only read databases you trust.")
        .property("is_complete", &pipeline_record_is_complete, "Whether the recorded run completed.")
        .property("kpis", &pipeline_record_kpis,
                  "KPI(name, value) for each name of KPI_COLUMNS: the pipeline's name, then the\n"
                  "values of its latest run in its project's KPIs (None where there is none).")
        .method("__repr__", &pipeline_record_repr)
        .build();
}

py::object dataset_loader_record_to_db(py::object cls, py::object session, py::object dataset_loader) {
    // The loader's splits are stored as JSON under test_splits.
    py::object record = cls(py::arg("label") = dataset_loader.attr("label"),
                            py::arg("test_splits") = dataset_loader.attr("splits"));
    session.attr("add")(record);
    // Setting dataloader on the bias-parameter record links it back through the backref. The
    // caller's session then holds the loader and its bias parameters, both unflushed.
    module()
        .attr("BiasParamsRecord")
        .attr("to_db")(session, dataset_loader.attr("natural_bias_params"))
        .attr("dataloader") = record;
    return record;
}

py::str dataset_loader_record_repr(py::object self) {
    // Before a flush the id shows as None.
    return py::str("<DatasetLoaderRecord {} {}>").format(self.attr("id"), self.attr("label"));
}

void define_dataset_loader_record(py::module_& m, const py::object& base) {
    // ondelete CASCADE on data_pipeline_id has the database remove loader rows with their
    // pipeline, where foreign keys are enforced. The backref makes PipelineRecord.datasets list
    // loader records.
    support::ClassBuilder(m, "DatasetLoaderRecord",
                          "The loader settings of a stored pipeline: the label column and the split\n"
                          "fractions.")
        .base(base)
        .entry("__tablename__", py::str("datasetloader"))
        .entry("id", integer_key())
        .entry("label", column(sa("String")))
        .entry("test_splits", json_column())
        .entry("data_pipeline_id",
               column(sa("Integer"), sa("ForeignKey")("pipeline.id", py::arg("ondelete") = "CASCADE")))
        .entry("data_pipeline", relationship("PipelineRecord", settings({{"backref", backref("datasets")}})))
        .class_method("to_db", &dataset_loader_record_to_db, py::arg("session"), py::arg("dataset_loader"),
                      "A new record of the loader's label and splits, added to `session` with the\n"
                      "record of the bias parameters the caller gave the loader; not flushed.")
        .method("__repr__", &dataset_loader_record_repr)
        .build();
}

py::str metrics_record_repr(py::object self) {
    return py::str("<Metric: {} {}>").format(self.attr("kind"), self.attr("result"));
}

void define_metrics_record(py::module_& m, const py::object& base) {
    // The relationship here and PipelineRecord.metrics name each other through back_populates, so
    // a change to one side shows on the other.
    support::ClassBuilder(m, "MetricsRecord", "One metric result of one pipeline run.")
        .base(base)
        .entry("__tablename__", py::str("metrics"))
        .entry("id", integer_key())
        .entry("pipeline_id", reference("pipeline.id"))
        .entry("kind", column(sa("String")))
        .entry("result", json_column())
        .entry("pipeline", relationship("PipelineRecord", settings({{"back_populates", py::str("metrics")}})))
        .method("__repr__", &metrics_record_repr)
        .build();
}

py::object bias_params_record_to_db(py::object cls, py::object session, py::object bias_params) {
    // The outcome labels pass through str(), so a label given as 1 is stored and read back as "1".
    // The group fields go into JSON columns as given.
    py::object record =
        cls(py::arg("protected") = bias_params.attr("protected"),
            py::arg("privileged") = bias_params.attr("privileged"),
            py::arg("unprivileged") = bias_params.attr("unprivileged"),
            py::arg("positive_outcome_label") = py::str(bias_params.attr("positive_outcome_label")),
            py::arg("negative_outcome_label") = py::str(bias_params.attr("negative_outcome_label")));
    session.attr("add")(record);
    return record;
}

void define_bias_params_record(py::module_& m, const py::object& base) {
    support::ClassBuilder(m, "BiasParamsRecord",
                          "The bias parameters of a loader record, as the caller gave them.")
        .base(base)
        .entry("__tablename__", py::str("biasparams"))
        .entry("id", column(sa("Integer"), py::arg("primary_key") = true))
        .entry("dataloader_id", reference("datasetloader.id"))
        .entry("protected", json_column())
        .entry("privileged", json_column())
        .entry("unprivileged", json_column())
        .entry("positive_outcome_label", column(sa("String")))
        .entry("negative_outcome_label", column(sa("String")))
        .entry("dataloader",
               relationship("DatasetLoaderRecord", settings({{"backref", backref("bias_params")}})))
        .class_method("to_db", &bias_params_record_to_db, py::arg("session"), py::arg("bias_params"),
                      "A new record of `bias_params`, the outcome labels as text, added to `session`.")
        .build();
}

py::object dataset_record_to_db(py::object cls, py::object session, py::object dataset) {
    // Every data set made here is of kind INITIAL, and only its name is read. loader stays unset
    // until the caller assigns it.
    py::object record = cls(py::arg("name") = dataset.attr("name"),
                            py::arg("kind") = module().attr("DatasetKind").attr("INITIAL"));
    session.attr("add")(record);
    return record;
}

void define_dataset_record(py::module_& m, const py::object& base) {
    // The enum is built first because the kind column takes it. dataset_record_to_db looks up
    // DatasetKind on the module at each call.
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
        .class_method("to_db", &dataset_record_to_db, py::arg("session"), py::arg("dataset"),
                      "A new record of the initial data set `dataset`, added to `session`.")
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
    // pipeline_record_kpis looks KPIRecord up on the module when kpis is read, so setting it after
    // the classes are built is enough. The module argument gives the KPI type this module's name
    // as its __module__.
    m.attr("KPIRecord") = support::lazy_attr<"collections", "namedtuple">()(
        "KPI", fields, py::arg("module") = m.attr("__name__"));
}

}  // namespace zorv::models

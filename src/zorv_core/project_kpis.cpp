// A project's KPIs: one pipeline run's report merged into the handle's map and stored as one
// write transaction, and the map read as JSON or as a table. How the map first takes what others
// stored in the row is `project_kpis_stored.cpp`.
#include <array>
#include <string>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/events.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/kpi_fields.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/project.hpp"
#include "zorv_core/require.hpp"

namespace zorv::project {

namespace {

// Whether the project's link `link_column` leads to a pipeline row with a non-empty stored
// form. Reads the link and the form's length only, in one statement: nothing is restored or
// loaded whole.
bool has_stored_pipeline(const py::object& self, const char* link_column) {
    return support::truthy(models::in_session(get_session(), [&](const py::object& session) -> py::object {
        require_same_file(self, session);
        py::object id = self.attr("id");
        // `link_column` is one of the two link columns' names, never a caller's text.
        const std::string query = std::string(
                                      "SELECT length(pipeline.raw_pipeline) FROM project LEFT JOIN "
                                      "pipeline ON pipeline.id = project.") +
                                  link_column + " WHERE project.id = :id";
        py::dict parameters;
        parameters["id"] = id;
        py::object found =
            id.is_none()
                ? py::object(py::none())
                : session.attr("execute")(support::lazy_attr<"sqlalchemy", "text">()(query), parameters)
                      .attr("first")();
        if (found.is_none()) missing_project(id);
        py::object size = found[py::int_(0)];
        return py::bool_(!size.is_none() && support::truthy(size));
    }));
}

// A value where a number stands: the texts a not-a-number or infinity is stored as ("nan",
// "inf", "-inf") are that float again; anything else is itself.
py::object as_number(const py::object& value) {
    if (py::isinstance<py::str>(value)) {
        const std::string text = value.cast<std::string>();
        if (text == "nan" || text == "inf" || text == "-inf") return py::float_(std::stod(text));
    }
    return value;
}

// A record passed in may hold the texts too (one taken from a handle built from the row).
bool at_most(const py::object& left, const py::object& right) {
    return support::compare(as_number(left), as_number(right), Py_LE);
}

template <std::size_t N>
void copy_keys(py::dict& kpis, const py::object& record, const std::array<kpi::Field, N>& fields) {
    for (const kpi::Field& field : fields) kpis[field.name] = record[field.name];
}

// Make the reported debias pipeline final and take its run's decrease values. A pipeline
// that is not recorded cannot be final, and the project's decreases are those of its final
// pipeline, so its run changes neither.
void take_final(py::dict& kpis, const py::object& record, const py::object& pipeline) {
    py::object id = pipeline.attr("id");
    const bool recorded = support::truthy(pipeline.attr("record_to_db")) && !id.is_none() &&
                          !support::compare(id, py::int_(kUnrecordedId), Py_EQ);
    if (!recorded) return;
    pipeline.attr("assign_final")();
    copy_keys(kpis, record, kpi::kDecreases);
}

void add_to(py::dict& kpis, const char* key, const py::object& amount) {
    if (support::truthy(amount)) kpis[key] = support::add(kpis[key], amount);
}

void merge_report(py::object self, py::object types_pipeline_run, py::object nr_pipelines_run,
                  py::object nr_issues_found, py::object nr_issues_tested, py::object data_pipeline_kpis,
                  py::object debias_pipeline_kpis, py::object pipeline_object) {
    py::dict kpis = self.attr("kpis");
    if (support::truthy(types_pipeline_run)) kpis[kpi::kTypesPipelineRun].attr("extend")(types_pipeline_run);
    kpis[kpi::kTypesPipelineRun] = support::distinct_in_order(kpis[kpi::kTypesPipelineRun]);
    add_to(kpis, kpi::kNrPipelinesRun, nr_pipelines_run);
    add_to(kpis, kpi::kNrIssuesFound, nr_issues_found);
    add_to(kpis, kpi::kNrIssuesTested, nr_issues_tested);
    const bool data = support::truthy(data_pipeline_kpis);
    const bool debias = support::truthy(debias_pipeline_kpis);
    if (data) kpis[kpi::kDataPipelineKpis].attr("append")(data_pipeline_kpis);
    if (debias) kpis[kpi::kDebiasPipelineKpis].attr("append")(debias_pipeline_kpis);

    if (debias) {
        if (!has_stored_pipeline(self, "final_pipeline_id"))
            take_final(kpis, debias_pipeline_kpis, pipeline_object);
        if (has_stored_pipeline(self, "final_pipeline_id") &&
            at_most(kpis[kpi::kDecreaseInDiffPrivUnprivDueMislabel],
                    debias_pipeline_kpis[kpi::kDecreaseInDiffPrivUnprivDueMislabel]))
            take_final(kpis, debias_pipeline_kpis, pipeline_object);
    }
    if (data) {
        if (!has_stored_pipeline(self, "initial_pipeline_id"))
            copy_keys(kpis, data_pipeline_kpis, kpi::kBaseline);
        else if (at_most(kpis[kpi::kDiffPrivUnprivDueMislabel],
                         data_pipeline_kpis[kpi::kDiffPrivUnprivDueMislabel]))
            copy_keys(kpis, data_pipeline_kpis, kpi::kBaseline);
    }
    handle_event(module_attr("db.events", "Events").attr("PROJECT_KPIS_UPDATED"), py::make_tuple(self, kpis));
}

}  // namespace

// One report merged into the project's stored KPIs as one write transaction: the row is read
// under SQLite's write lock, the handle's map takes its values, the report is merged into it,
// and the handlers of the events it announces (the final pipeline, the map) write the row
// before the one commit. Other processes' updates in between are therefore kept, and so are
// those of other threads, which wait for the process's KPI lock first. The map then agrees with
// the row's text as written, once that is committed. An error rolls the row back; the changes
// made to the handle's map before it stay there.
void update_kpis(py::object self, py::object types_pipeline_run, py::object nr_pipelines_run,
                 py::object nr_issues_found, py::object nr_issues_tested, py::object data_pipeline_kpis,
                 py::object debias_pipeline_kpis, py::object pipeline_object) {
    support::with_block(module().attr(kKpiLockAttr), [&](const py::object&) {
        models::in_write_transaction(get_session(), [&](const py::object& session) {
            // Held to the end: the handler that stores the map finds the row in the session.
            const py::object row = take_stored_kpis(self, session);
            merge_report(self, types_pipeline_run, nr_pipelines_run, nr_issues_found, nr_issues_tested,
                         data_pipeline_kpis, debias_pipeline_kpis, pipeline_object);
            session.attr("flush")();
            agree_once_committed(self, session);
        });
    });
}

py::str get_kpis(py::object self) {
    return support::lazy_attr<"json", "dumps">()(self.attr("kpis"), py::arg("indent") = 2);
}

py::object get_kpis_dataframe(py::object self) {
    py::object pandas = support::lazy_module<"pandas">();
    py::object kpis = self.attr("kpis");
    py::list frames;
    for (const char* key : {kpi::kDataPipelineKpis, kpi::kDebiasPipelineKpis}) {
        py::object records = kpis.attr("get")(key);
        frames.append(support::truthy(records) ? pandas.attr("DataFrame")(records)
                                               : pandas.attr("DataFrame")());
    }
    // A new running index; the old one is dropped.
    py::object frame = pandas.attr("concat")(frames);
    return frame.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace zorv::project

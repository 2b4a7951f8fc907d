// The event handlers that persist pipelines and projects.
//
// Pipelines and projects never write rows themselves: they announce what happened to them on
// the event bus, and the handlers here, registered once when the package is imported, store
// it. Each handler does one unit of work in the calling thread's session, commits, and then
// announces the stored row (DB_RECORD_CREATED) as the last thing inside its session, so the
// dashboard hand-off sees committed rows and may use and close the same session. A handler
// called inside a write transaction (a project's KPI update) joins it: its changes are
// committed with the transaction, and its row announced after that commit.
//
// The module's globals (get_session, the record classes, the event bus, the projects and
// dashboard modules) are read at each call, as a Python module body's would be.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipelines/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

using support::truthy;

// The store's metric maps by kind. The first three kinds are written with every run, in this
// order.
struct MetricKind {
    const char* kind;
    const char* store_key;
};
constexpr std::array kMetricKinds = {
    MetricKind{"computed", keys::kComputedMetrics},
    MetricKind{"diff", keys::kDiffMetrics},
    MetricKind{"protected", keys::kProtectedMetrics},
    MetricKind{"compared_pred", keys::kComparedPredMetrics},
};
constexpr std::size_t kRecordedMetricKinds = 3;

const py::object& handlers_module() {
    return package_lazy([] { return py::object(require("db.handlers")); });
}

py::object handlers_global(const char* name) { return handlers_module().attr(name); }

// Announces the stored `record`, once its session's work is committed: at once after a
// handler's own commit, after the transaction's commit when the handler joined one.
void announce_record(const py::object& session, const py::object& record) {
    models::after_commit(session, handlers_global("handle_event"),
                         py::make_tuple(handlers_global("Events").attr("DB_RECORD_CREATED"), record));
}

// The session factory, read from the module at each call.
py::object get_session() { return handlers_global("get_session"); }

// The stored row of `cls` with the primary key `id`; a clear error when there is none.
py::object stored_row(const py::object& session, const char* record_class, const py::object& id,
                      const char* what) {
    py::object row =
        id.is_none() ? py::object(py::none()) : session.attr("get")(handlers_global(record_class), id);
    if (row.is_none())
        support::raise(PyExc_ValueError, std::string("The ") + what + " with id " + support::repr_text(id) +
                                             " is not in the database");
    return row;
}

py::object project_row(const py::object& session, const py::object& project_id) {
    return stored_row(session, "ProjectRecord", project_id, "project");
}

// An id that names a stored pipeline row: set, and not the id every unrecorded pipeline has.
bool is_recorded_id(const py::object& id) {
    return truthy(id) && !support::compare(id, py::int_(kUnrecordedId), Py_EQ);
}

// "project 'name' (id 3)": what a handle is, for an error about it.
std::string described(const char* kind, const py::object& handle, const char* name_attr) {
    return std::string(kind) + " " + support::repr_text(support::attr_or_none(handle, name_attr)) + " (id " +
           support::repr_text(support::attr_or_none(handle, "id")) + ")";
}

void require_project_file(const py::object& session, const py::object& project) {
    models::require_same_file(project, session, described("project", project, "_name"));
}

void require_pipeline_file(const py::object& session, const py::object& pipeline) {
    models::require_same_file(pipeline, session, described("pipeline", pipeline, "name"));
}

// Stores the pipeline unless its project belongs to another file than the one in use; gives
// whether it did.
bool store_in_project(const py::object& pipeline, bool refuse_stale) {
    return truthy(models::in_session(get_session(), [&](const py::object& session) {
        py::object project = support::attr_or_none(pipeline, "project");
        if (!project.is_none() && models::bound_elsewhere(project, session)) {
            if (!refuse_stale) return py::bool_(false);
            require_project_file(session, project);
        }
        py::object record = handlers_global("PipelineRecord").attr("to_db")(session, pipeline);
        session.attr("flush")();
        py::object row = project_row(session, pipeline.attr("project_id"));
        py::object id = record.attr("id");
        if (!truthy(row.attr("initial_pipeline_id"))) row.attr("initial_pipeline_id") = id;
        models::commit(session);
        pipeline.attr("id") = id;
        models::bind_to_file(pipeline, session);
        announce_record(session, record);
        return py::bool_(true);
    }));
}

// A pipeline filed under the current project of a file that was made anew by another process
// (this process forgets its current project when it makes the file anew itself) is filed under
// the current project of the file in use instead, which is looked up again; a project the
// caller gave is never swapped, and its pipelines are refused.
void store_pipeline(py::object pipeline) {
    if (!truthy(pipeline.attr("record_to_db"))) return;
    py::object projects = handlers_global("project");
    if (!truthy(pipeline.attr("project_id")))
        pipeline.attr("project_id") = projects.attr("get_current_project")().attr("id");
    py::object current = projects.attr("__current_project");
    const bool filed_under_current = support::attr_or_none(pipeline, "project").is(current);
    if (store_in_project(pipeline, !filed_under_current)) return;
    projects.attr("__current_project") = py::none();
    py::object fresh = projects.attr("get_current_project")();
    pipeline.attr("project") = fresh;
    pipeline.attr("project_id") = fresh.attr("id");
    store_in_project(pipeline, true);
}

// The nearest ancestor of `pipeline` that is a `pipeline_type`, following the live parents.
// Unrecorded pipelines share one id, so a chain of parents can come back to a pipeline already
// passed: the search then ends without an ancestor.
py::object get_pipeline_parent(py::object pipeline, py::object pipeline_type) {
    std::vector<py::object> visited{pipeline};
    while (true) {
        py::object parent = visited.back().attr("parent");
        if (parent.is_none()) return py::none();
        for (const py::object& seen : visited)
            if (seen.is(parent)) return py::none();
        if (py::isinstance(parent, pipeline_type)) return parent;
        visited.push_back(std::move(parent));
    }
}

// The package root, where the public pipeline classes are.
const py::object& package_root() {
    return package_lazy([] { return py::object(py::module_::import("zorv_core")); });
}

// The store key of the metric map of `metric_type`; none for a text that names no kind.
const char* metric_store_key(const py::object& metric_type) {
    for (const MetricKind& kind : kMetricKinds)
        if (support::compare(metric_type, py::str(kind.kind), Py_EQ)) return kind.store_key;
    return nullptr;
}

py::object get_metric_from_pipeline(py::object pipeline, py::object metric_type) {
    const char* store_key = metric_store_key(metric_type);
    if (pipeline.is_none() || store_key == nullptr) return py::list();
    py::object metrics = pipeline.attr("store").attr("get")(store_key, py::dict());
    py::object name = pipeline.attr("name");
    if (support::contains(metrics, name)) return metrics[name];
    // A pipeline class that computes none reports its nearest ancestor's, as its declaration
    // says (`pipelines::metrics_of_nearest`).
    const char* ancestor_class = pipelines::metrics_source(pipeline);
    if (ancestor_class == nullptr) return py::list();
    py::object ancestor = get_pipeline_parent(pipeline, package_root().attr(ancestor_class));
    return handlers_global("get_metric_from_pipeline")(ancestor, metric_type);
}

// The parsed store entry `key`, or an empty list when the store chain has none.
py::object parsed_store_json(const py::object& store, const char* key) {
    return support::lazy_attr<"json", "loads">()(store.attr("get")(key, py::str("[]")));
}

// The run's issue summary as stored: each entry's list of segments is kept as its JSON text.
py::object stored_issues_summary(const py::object& store) {
    py::object summary = parsed_store_json(store, keys::kIssuesSummaryJson);
    const py::str segments("segments");
    if (py::isinstance<py::list>(summary))
        for (py::handle entry : summary)
            if (py::isinstance<py::dict>(entry) && support::contains(entry, segments))
                entry[segments] = support::lazy_attr<"json", "dumps">()(entry[segments]);
    return summary;
}

void record_run_results(const py::object& session, const py::object& row, const py::object& pipeline) {
    py::object metrics_record = handlers_global("MetricsRecord");
    for (std::size_t i = 0; i < kRecordedMetricKinds; ++i) {
        py::str kind_text(kMetricKinds[i].kind);
        for (py::handle result : handlers_global("get_metric_from_pipeline")(pipeline, kind_text))
            // Linking the metric to its pipeline row appends it to the row's metrics without
            // loading the rows of earlier runs.
            session.attr("add")(metrics_record(py::arg("kind") = kind_text, py::arg("result") = result,
                                               py::arg("pipeline") = row));
    }
    py::object store = pipeline.attr("store");
    row.attr("issues_summary") = stored_issues_summary(store);
    row.attr("profiler_top5") = parsed_store_json(store, keys::kProfilerJsonTop5);
}

void record_pipeline_run(py::object pipeline) {
    if (!truthy(pipeline.attr("record_to_db"))) return;
    models::in_session(get_session(), [&](const py::object& session) {
        require_pipeline_file(session, pipeline);
        py::object row = stored_row(session, "PipelineRecord", pipeline.attr("id"), "pipeline");
        row.attr("start_date") = pipeline.attr("start_date");
        row.attr("last_modified_date") = models::utc_now();
        row.attr("state") = pipeline.attr("state");
        // A parent that was never stored, or stored in a file made anew since, has no row to
        // link to: the link stays as it was.
        py::object parent_id = pipeline.attr("parent_id");
        py::object parent = support::attr_or_none(pipeline, "parent");
        if (is_recorded_id(parent_id) && (parent.is_none() || !models::bound_elsewhere(parent, session)))
            row.attr("parent_id") = parent_id;
        record_run_results(session, row, pipeline);
        models::commit(session);
        announce_record(session, row);
    });
}

void store_created_project(py::object project) {
    models::in_session(get_session(), [&](const py::object& session) {
        py::object record = handlers_global("ProjectRecord").attr("to_db")(session, project);
        session.attr("add")(record);
        session.attr("flush")();
        py::object id = record.attr("id");
        models::commit(session);
        project.attr("id") = id;
        models::bind_to_file(project, session);
        announce_record(session, record);
    });
}

void store_updated_project(py::object project) {
    models::in_session(get_session(), [&](const py::object& session) {
        require_project_file(session, project);
        py::object row = project_row(session, project.attr("id"));
        row.attr("name") = project.attr("name");
        models::commit(session);
        announce_record(session, row);
    });
}

void assign_final_pipeline(py::object pipeline) {
    models::in_session(get_session(), [&](const py::object& session) {
        require_pipeline_file(session, pipeline);
        py::object row = project_row(session, pipeline.attr("project_id"));
        // A pipeline that was never stored has no row to name: the link stays as it was.
        py::object id = pipeline.attr("id");
        if (is_recorded_id(id)) row.attr("final_pipeline_id") = id;
        models::commit(session);
        announce_record(session, row);
    });
}

// The map replaces the row's whole: the row is read without the map it holds, and the new one
// is written whatever the row held (a map the row holds already, changed in place, would
// otherwise compare equal to itself and never be written).
void store_updated_kpis(py::object project, py::object kpis) {
    models::in_session(get_session(), [&](const py::object& session) {
        require_project_file(session, project);
        py::object records = handlers_global("ProjectRecord");
        py::object id = project.attr("id");
        py::object row = id.is_none() ? py::object(py::none())
                                      : session.attr("get")(records, id,
                                                            py::arg("options") = py::make_tuple(
                                                                models::orm("defer")(records.attr("kpis"))));
        if (row.is_none()) project_row(session, id);
        row.attr("kpis") = kpis;
        support::lazy_attr<"sqlalchemy.orm.attributes", "flag_modified">()(row, "kpis");
        models::commit(session);
        announce_record(session, row);
    });
}

// A record is stored before it is announced, so a failing submission must not fail the work
// that stored it: its error is logged and the caller goes on.
void push_content_to_dashboard(py::object record) {
    auto submit = support::lookup(handlers_global("saas"), "submit_record_to_dashboard");
    if (!submit) return;
    try {
        (*submit)(record);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::object exception = support::caught(error);
        handlers_global("logger").attr("warning")(
            py::str("Sending a stored record to the dashboard failed; the record stays stored: {!r}")
                .format(exception),
            py::arg("exc_info") = exception);
    }
}

void register_db_handlers() {
    struct Registration {
        const char* event;
        const char* handler;
    };
    // The order in which the handlers are registered.
    constexpr Registration kRegistrations[] = {
        {"PIPELINE_CREATED", "store_pipeline"},
        {"PIPELINE_FINISHED", "record_pipeline_run"},
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"ASSIGN_FINAL", "assign_final_pipeline"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
    };
    py::object events = handlers_global("Events");
    py::object register_handler = handlers_global("register_handler");
    for (const Registration& registration : kRegistrations)
        register_handler(events.attr(registration.event), handlers_global(registration.handler));
}

void bind_imports(py::module_& m) {
    m.attr("project") = require("project");
    m.attr("saas") = require("saas");
    for (const char* name : {"Base", "MetricsRecord", "PipelineRecord", "ProjectRecord", "get_session"})
        m.attr(name) = module_attr("db.models", name);
    for (const char* name : {"Events", "register_handler", "handle_event"})
        m.attr(name) = module_attr("db.events", name);
    m.attr("logger") = support::lazy_attr<"logging", "getLogger">()(m.attr("__name__"));
}

}  // namespace

void init_db_handlers(py::module_& m) {
    bind_imports(m);
    support::def_function(m, "store_pipeline", &store_pipeline, py::arg("pipeline"),
                          "Store a newly constructed pipeline that is recorded: its record (with its\n"
                          "loader and bias parameters), its project's initial pipeline when the project\n"
                          "has none, and the record's id as the pipeline's `id`. A pipeline without a\n"
                          "project id is stored under the current project.");
    support::def_function(m, "record_pipeline_run", &record_pipeline_run, py::arg("pipeline"),
                          "Store the end of a recorded pipeline's run in its record: dates, state,\n"
                          "parent, the run's metric results, issue summary and top-5 profile.");
    support::def_function(m, "get_metric_from_pipeline", &get_metric_from_pipeline, py::arg("pipeline"),
                          py::arg("metric_type"),
                          "The pipeline's results in the store's '<metric_type>_metrics' map (the kinds\n"
                          "'computed', 'diff', 'protected' and 'compared_pred'). Identify and\n"
                          "feature-leak pipelines without results of their own report their nearest\n"
                          "data pipeline's, repair pipelines their nearest debias pipeline's; otherwise\n"
                          "an empty list.");
    support::def_function(m, "get_pipeline_parent", &get_pipeline_parent, py::arg("pipeline"),
                          py::arg("pipeline_type"),
                          "The nearest live ancestor of `pipeline` that is a `pipeline_type`, or None.\n"
                          "A chain of parents that comes back on itself ends the search.");
    support::def_function(m, "store_created_project", &store_created_project, py::arg("project"),
                          "Store a new project, owned by the current user, and give it the record's id.");
    support::def_function(m, "store_updated_project", &store_updated_project, py::arg("project"),
                          "Store the project's new name.");
    support::def_function(m, "assign_final_pipeline", &assign_final_pipeline, py::arg("pipeline"),
                          "Make the stored `pipeline` its project's final pipeline. A pipeline that was\n"
                          "never stored leaves the project's final pipeline as it was.");
    support::def_function(m, "store_updated_kpis", &store_updated_kpis, py::arg("project"), py::arg("kpis"),
                          "Store `kpis` as the project's whole KPI map.");
    support::def_function(m, "push_content_to_dashboard", &push_content_to_dashboard, py::arg("record"),
                          "Hand a stored record to the dashboard client. A failing submission is\n"
                          "logged as a warning; the record stays stored.");
    support::def_function(m, "register_db_handlers", &register_db_handlers,
                          "Register the module's seven handlers on the event bus. The package calls it\n"
                          "once at import; every further call registers them again.");
    py::list names;
    names.append(py::str("register_db_handlers"));
    m.attr("__all__") = names;
}

}  // namespace zorv

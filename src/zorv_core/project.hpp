// What the rest of the package uses of the projects module, and what its files share.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zorv {

namespace py = pybind11;

// The handle a restored pipeline of the project `project_id` reports to: the current project
// when it is that project of the file `session` works on, else a new handle on the project's
// row, which `record` gives (none when it gives none).
py::object live_project(const py::object& project_id, const std::function<py::object()>& record,
                        const py::object& session);

// Shared by the files of `zorv_core.project`: `project.cpp` (the current project, the handle,
// its pipeline lookups) and `project_kpis.cpp` (the accumulation of its KPIs).
namespace project {

// The re-entrant lock that orders the process's KPI updates: each one's change of a handle's
// map and its write to the project row happen under it, so the row never falls behind a map.
inline constexpr const char* kKpiLockAttr = "_kpi_lock";

py::module_ module();
// `zorv_core.db.models.<name>`.
py::object models(const char* name);
// The session factory, read from the models module at each call.
py::object get_session();

// Refuses work through a handle of a file made anew since (`models::require_same_file`).
void require_same_file(const py::object& project, const py::object& session);

[[noreturn]] void missing_project(const py::object& id);

// What a handle knows of its row's KPI map (`project_kpis_stored.cpp`).
//
// Notes that the handle's KPI map agrees with its row as it stands, whatever the row holds
// (a new handle's map, given or taken from the row): a later update keeps what is changed in
// the map after this, and takes what others store in the row.
void note_map_as_agreed(const py::object& self);
// The handle's map takes what others stored in its row since it last agreed with it (inside a
// KPI update's write transaction on `session`). Gives the row, loaded without its map (none
// when there is none): while the caller holds it, the handler that stores the map finds it in
// the session.
py::object take_stored_kpis(const py::object& self, const py::object& session);
// The handle's map agrees with its row as `session` has written it, once that is committed.
void agree_once_committed(const py::object& self, const py::object& session);
// The class `_StoredKpis` of the module, which these use.
void define_stored_kpis(py::module_& m);

// The KPI methods of `Project`.
void update_kpis(py::object self, py::object types_pipeline_run, py::object nr_pipelines_run,
                 py::object nr_issues_found, py::object nr_issues_tested, py::object data_pipeline_kpis,
                 py::object debias_pipeline_kpis, py::object pipeline_object);
py::str get_kpis(py::object self);
py::object get_kpis_dataframe(py::object self);

}  // namespace project

}  // namespace zorv

// The database records and the way into the database, shared by the files of
// `zorv_core.db.models`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <utility>

#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv::models {

namespace py = pybind11;

// `sqlalchemy.<name>` and `sqlalchemy.orm.<name>`.
inline py::object sa(const char* name) { return support::lazy_module<"sqlalchemy">().attr(name); }
inline py::object orm(const char* name) { return support::lazy_module<"sqlalchemy.orm">().attr(name); }

// `Column(args...)`.
template <typename... Args>
py::object column(Args&&... args) {
    return sa("Column")(std::forward<Args>(args)...);
}

// `relationship(target, **settings)` and `backref(name, **settings)`. Neither pulls an object
// into a session through the back-reference: a record built with a link to a record that is in
// a session stays out of that session until it is added.
py::object relationship(const char* target, py::kwargs settings = py::kwargs());
py::object backref(const char* name, py::kwargs settings = py::kwargs());

// Keyword settings for `relationship` and `backref`.
py::kwargs settings(std::initializer_list<std::pair<const char*, py::object>> items);

// A JSON column, of the type `json_type()` gives. Its declared type in SQLite is "JSON TEXT": a declared type
// containing TEXT gives the column text affinity, so a stored JSON text is kept as written. A plain "JSON"
// has numeric affinity, under which SQLite turns a text that looks like a number into one:
// 2.0 would read back as 2, 10**400 as inf and 2**63 as a float.
py::object json_type();
template <typename... Args>
py::object json_column(Args&&... args) {
    return column(json_type(), std::forward<Args>(args)...);
}

// The row that `find` gives, or the one `add` makes and adds to `session` when there is none
// (not committed: the caller commits). `find` runs a second time under SQLite's write lock
// before `add`, so that two writers (threads or processes) that both miss the row make it
// once: the second waits for the first one's commit and then finds its row.
struct Found {
    py::object row;
    bool added;
};
Found find_or_add(const py::object& session, const std::function<py::object()>& find,
                  const std::function<py::object()>& add);

// `with get_session() as session: return body(session)`, with the session factory the caller
// reads (the module global of its own module).
template <typename Body>
py::object in_session(const py::object& get_session, Body&& body) {
    return support::with_block(get_session(), std::forward<Body>(body));
}

// The current UTC time without a zone, as the database stores times.
py::object utc_now();

// A column default: the current UTC time without a zone, taken when the row is inserted.
py::object utc_now_default();

// The module `zorv_core.db.models`, whose attributes hold the module state.
const py::object& module();

// The record classes of the settings tables: SchemaVersion, Config, User, ProjectRecord.
void define_settings_records(py::module_& m, const py::object& base);

// The record classes of the pipeline tables: PipelineRecord, DatasetLoaderRecord,
// MetricsRecord, BiasParamsRecord, DatasetRecord (with KPIRecord and DatasetKind).
void define_pipeline_records(py::module_& m, const py::object& base);

}  // namespace zorv::models

// The database records and the way into the database, shared by the files of
// `zorv_core.db.models`.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "support/lazy.hpp"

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

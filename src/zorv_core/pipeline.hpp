// What other modules use of the pipeline base.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// The id of every pipeline that is not recorded in the database.
inline constexpr int kUnrecordedId = -1;

// The pipeline's stored form, the compressed pickled bytes the database keeps of it:
// settings, results and reports, without the data sets, model fits and step rows it reaches.
py::bytes stored_form(const py::object& pipeline);

// The pipeline a stored form holds: `raw` as `stored_form` makes it, or the plain pickle that
// earlier versions stored. `raw` is the column of the pipeline record whose id is `row`: a
// value that is not bytes is a TypeError naming the row.
py::object restore_stored_form(const py::object& raw, const py::object& row);

// The module's pickler of stored forms (`_StoredFormPickler`).
void define_stored_form_pickler(py::module_& m);

}  // namespace zorv

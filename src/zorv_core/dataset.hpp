#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// The `zorv_core.dataset.Dataset` class, for modules that build data sets.
py::object dataset_class();

// The names an entry of a data set's column map lists ("cat_col", "cont_col"): the entry as it
// is, or a new list of the one name where the entry is a text, which a data set of the user's
// own may hold and which is never read letter by letter.
py::object listed_names(const py::object& entry);

}  // namespace zorv

// What the rest of the package uses of the projects module.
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

}  // namespace zorv

// What other modules use of the pipeline base.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// The id of every pipeline that is not recorded in the database.
inline constexpr int kUnrecordedId = -1;

}  // namespace zorv

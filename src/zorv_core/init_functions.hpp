// The init function of every submodule (declared from the registry, submodules.def); each
// fills the module object it is given.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

#define ZORV_SUBMODULE(init, ...) void init(py::module_& m);
#define ZORV_PACKAGE_ONLY(dotted)
#include "zorv_core/submodules.def"
#undef ZORV_PACKAGE_ONLY
#undef ZORV_SUBMODULE

}  // namespace zorv

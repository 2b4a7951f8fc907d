// How the package's submodules find each other.
//
// The extension is one module file that builds the whole package tree at import. Each
// submodule has an init function that fills it; `require` runs that function once, the way
// Python's import runs a module body once, so a module that needs another one's names
// requires it first and the creation order follows the imports.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace zorv {

namespace py = pybind11;

// The submodule `zorv_core.<dotted>`, filled by its init function on first use.
py::module_ require(std::string_view dotted);

// `require(dotted).attr(name)`.
py::object module_attr(std::string_view dotted, const char* name);

}  // namespace zorv

// How the package's submodules find each other.
//
// The extension is one module file that builds the whole package tree at import. Each
// submodule has an init function that fills it; `require` runs that function once, the way
// Python's import runs a module body once, so a module that needs another one's names
// requires it first and the creation order follows the imports.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string_view>

namespace zorv {

namespace py = pybind11;

// The submodule `zorv_core.<dotted>`, filled by its init function on first use.
py::module_ require(std::string_view dotted);

// `require(dotted).attr(name)`.
py::object module_attr(std::string_view dotted, const char* name);

// Raise AttributeError when the built module `zorv_core.<dotted>` lacks one of the names the
// package exports from it. A module whose init still defines nothing is not written yet and
// passes.
void check_exports(std::string_view dotted, const py::module_& mod, std::span<const char* const> names);

}  // namespace zorv

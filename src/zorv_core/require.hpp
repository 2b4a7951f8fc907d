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

// One entry of a package's public name list: the name and the submodule it is taken from
// (empty: a name the package binds itself).
struct PublicName {
    const char* name;
    std::string_view from;
};

// `from zorv_core.<from> import <name>` into `target` for every entry of `names` taken from a
// submodule, in order. A name that its module does not define is an ImportError, as
// `from ... import` gives it.
void import_public_names(py::module_& target, std::span<const PublicName> names);

// `target.__all__` = a new list of the names, once each of them is bound on `target`; a listed
// name that nothing bound is an ImportError.
void publish_public_names(py::module_& target, std::span<const PublicName> names);

}  // namespace zorv

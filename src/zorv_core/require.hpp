// How the package's submodules find each other.
//
// The extension is one module file that builds the whole package tree at import. Each
// submodule has an init function that fills it; `require` runs that function once, the way
// Python's import runs a module body once, so a module that needs another one's names
// requires it first and the creation order follows the imports.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <span>
#include <string_view>
#include <utility>

namespace zorv {

namespace py = pybind11;

// The submodule `zorv_core.<dotted>`, filled by its init function on first use. After a
// failed import there is none: ImportError.
py::module_ require(std::string_view dotted);

// `require(dotted).attr(name)`.
py::object module_attr(std::string_view dotted, const char* name);

namespace detail {
const py::object* kept_in_build(const void* site);
const py::object& keep_in_build(const void* site, py::object made);
}  // namespace detail

// The object of the package that `make()` returns (a submodule, a class of one, anything
// made from them), made once per build of the package at each call site and kept with the
// build: a failed import's objects go with it, and the next import makes its own. Objects
// from outside the package are `support::lazy`'s. ImportError after a failed import.
template <typename Make>
const py::object& package_lazy(Make&& make) {
    static char site;  // one per call site: each lambda is its own type
    if (const py::object* kept = detail::kept_in_build(&site)) return *kept;
    return detail::keep_in_build(&site, std::forward<Make>(make)());
}

// Process-wide registrations that a module's init asks for (exit and fork hooks, the logging
// set-up) wait until the whole package is built, and are made then, in the order asked for:
// a failed import leaves nothing behind that runs later. Called only from an init function.
void when_built(std::function<void()> registration);

// `atexit.register(hook)`, once the package is built.
void at_exit(py::object hook);

// `os.register_at_fork(after_in_child=hook)`, once the package is built (where os.fork exists).
void after_fork_in_child(py::object hook);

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

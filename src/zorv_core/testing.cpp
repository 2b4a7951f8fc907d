// zorv_core._testing: private hooks through which the tests reach the support toolkit. Not
// part of the package's public names.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "support/classes.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

namespace {

py::object twice(py::object /*self*/, py::object value) { return value * py::int_(2); }

py::str todo(py::object /*self*/) { return py::str("the base's own body"); }

// The class `name` made by the class builder with `metaclass` (None: the one the bases
// choose), the base `base` (None: object), the namespace entries `entries`, the method
// `twice(value)` and the abstract method `todo()`.
py::object build_class(const char* name, py::object metaclass, py::object base, py::dict entries) {
    support::ClassBuilder builder(require("_testing"), name, "A class made by the class builder.");
    if (!base.is_none()) builder.base(base);
    if (!metaclass.is_none()) builder.metaclass(metaclass);
    for (auto [key, value] : entries)
        builder.entry(key.cast<std::string>().c_str(), py::reinterpret_borrow<py::object>(value));
    return builder.method("twice", &twice, py::arg("value"), "value * 2.")
        .abstract("todo", &todo, "Left to subclasses.")
        .build();
}

// The package's check of a module's exports, on `module` (named by its dotted name below
// zorv_core).
void check_module_exports(const std::string& dotted, py::module_ module,
                          const std::vector<std::string>& names) {
    std::vector<const char*> texts;
    for (const auto& name : names) texts.push_back(name.c_str());
    check_exports(dotted, module, texts);
}

}  // namespace

void init_testing(py::module_& m) {
    support::def_function(m, "build_class", &build_class, py::arg("name"), support::none_arg("metaclass"),
                          support::none_arg("base"), py::arg("entries"),
                          "A class made by the class builder.");
    support::def_function(m, "check_exports", &check_module_exports, py::arg("dotted"), py::arg("module"),
                          py::arg("names"), "The package's check of a module's exports.");
}

}  // namespace zorv

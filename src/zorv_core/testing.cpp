// zorv_core._testing: private hooks through which the tests reach the support toolkit. Not
// part of the package's public names.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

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

// The package's binding of a public name list into `target`: each (name, dotted module below
// zorv_core, empty for a name `target` holds itself) pair in order.
void bind_public_names(py::module_ target, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<PublicName> names;
    for (const auto& [name, from] : entries) names.push_back(PublicName{name.c_str(), from});
    import_public_names(target, names);
    publish_public_names(target, names);
}

}  // namespace

void init_testing(py::module_& m) {
    support::def_function(m, "build_class", &build_class, py::arg("name"), support::none_arg("metaclass"),
                          support::none_arg("base"), py::arg("entries"),
                          "A class made by the class builder.");
    support::def_function(m, "bind_public_names", &bind_public_names, py::arg("target"), py::arg("entries"),
                          "The package's binding of a public name list into `target`.");
}

}  // namespace zorv

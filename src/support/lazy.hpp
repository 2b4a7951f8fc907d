// Lazy lookups of Python objects that are safe with several threads.
//
// What is kept: fixed objects only (modules, classes, functions, constants), which stay the
// same object for the life of the process. Module state that callers may replace or that
// changes (`warnings.filters`, which `warnings.catch_warnings()` swaps for a copy,
// `os.environ`, `sys.modules`, a library's settings dict) is read when it is used, through
// `module_state`; a kept copy of it would go stale without a word.
//
// A function-local `static` whose initialiser imports a module can deadlock: the import
// releases the GIL while C++ holds the static's guard, and a second thread that holds the
// GIL then waits on that guard for ever. pybind11's `gil_safe_call_once_and_store` releases
// the GIL before it waits, so every lazy lookup goes through it. A lookup that raises is
// tried again on the next use.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace support {

namespace py = pybind11;

// A text usable as a template argument: `lazy_attr<"numpy", "asarray">()`.
template <std::size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, value); }
    char value[N];
};

// The object `make()` returns, made once per process on first use (one per call site: each
// lambda is its own type), for a fixed object (see the top of this file). The object is never
// released: Python objects must not be destroyed by C++ static destructors after the
// interpreter has gone.
template <typename Make>
const py::object& lazy(Make&& make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result(std::forward<Make>(make)).get_stored();
}

// `import module` once per process.
template <Literal Module>
const py::object& lazy_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::module_::import(Module.value)); })
        .get_stored();
}

// The attribute `path` of `value`, which may be dotted ("timezone.utc").
inline py::object attr_path(py::object value, std::string_view path) {
    while (true) {
        const auto dot = path.find('.');
        value = value.attr(std::string(path.substr(0, dot)).c_str());
        if (dot == std::string_view::npos) return value;
        path = path.substr(dot + 1);
    }
}

// `module.attr` (the attribute may be dotted: "timezone.utc"), looked up once per process:
// for fixed objects only (see the top of this file).
template <Literal Module, Literal Attr>
const py::object& lazy_attr() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return attr_path(lazy_module<Module>(), Attr.value); })
        .get_stored();
}

// `module.attr` read now, at every call: module state that callers may replace or that
// changes (`warnings.filters`, `os.environ`). Only the module is looked up once.
template <Literal Module, Literal Attr>
py::object module_state() {
    return attr_path(lazy_module<Module>(), Attr.value);
}

}  // namespace support

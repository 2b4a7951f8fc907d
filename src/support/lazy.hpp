// Lazy lookups of Python objects that are safe with several threads.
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
// lambda is its own type). The object is never released: Python objects must not be
// destroyed by C++ static destructors after the interpreter has gone.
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

// `module.attr` (the attribute may be dotted: "timezone.utc"), looked up once per process.
template <Literal Module, Literal Attr>
const py::object& lazy_attr() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::object value = lazy_module<Module>();
            std::string_view rest(Attr.value);
            while (true) {
                const auto dot = rest.find('.');
                value = value.attr(std::string(rest.substr(0, dot)).c_str());
                if (dot == std::string_view::npos) return value;
                rest = rest.substr(dot + 1);
            }
        })
        .get_stored();
}

}  // namespace support

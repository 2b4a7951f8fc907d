// The toolkit every Python-facing module uses to build real Python types from C++.
//
// Users subclass the library's classes, pickle them by module path and class name and
// restore them without running a constructor, so the classes are ordinary Python types
// (created through `type`, `abc.ABCMeta`, `enum.Enum`, `collections.namedtuple`) whose
// methods are C++ functions. Instance state lives in the instance `__dict__`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace support {

namespace py = pybind11;

// A Python object kept for the life of the process. Deliberately leaked: Python objects
// must not be released by C++ static destructors after the interpreter has gone.
class Held {
public:
    Held() = default;
    explicit Held(py::object obj) : obj_(new py::object(std::move(obj))) {}
    const py::object& operator*() const { return *obj_; }
    const py::object* operator->() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    py::object* obj_ = nullptr;
};

// `import name` once per process; the module stays cached.
const py::object& import_cached(const char* name);

// Look up `module.attr` once per process (for example the `logging.getLogger` function).
py::object import_attr(const char* module, const char* attr);

// Create the class `name` in `mod` by calling `metaclass(name, bases, namespace)`, with
// `__module__` and `__qualname__` set so that pickle finds it, and bind it on the module.
py::object define_class(py::module_& mod, const char* name, py::tuple bases = py::tuple(),
                        const char* doc = nullptr, py::handle metaclass = py::handle());

// The same with `abc.ABCMeta` as metaclass. Abstract methods added afterwards with
// `def_abstract` take effect once `finish_abc` has run.
py::object define_abc(py::module_& mod, const char* name, py::tuple bases = py::tuple(),
                      const char* doc = nullptr);

// Recompute `__abstractmethods__` after abstract methods were attached.
void finish_abc(py::handle cls);

// An instance method: `f` receives the instance as its first argument. Annotate the
// parameters after the instance only.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::object func = with_signature(
        name,
        py::cpp_function(std::forward<F>(f), py::name(function_name(name)), py::is_method(cls), extra...),
        Receiver::instance);
    cls.attr(name) = func;
    if (std::string_view(name) == "__init__") cls.attr("__signature__") = constructor_signature(func);
}

// A static method.
template <typename F, typename... Extra>
void def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    cls.attr(name) = py::staticmethod(
        with_signature(name, py::cpp_function(std::forward<F>(f), py::name(name), py::scope(cls), extra...),
                       Receiver::none));
}

// A class method: `f` receives the class as its first argument; like `def_method`, only
// the parameters after it are annotated.
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    static const Held classmethod{import_attr("builtins", "classmethod")};
    cls.attr(name) = (*classmethod)(with_signature(
        name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...),
        Receiver::cls));
}

// A property with a getter and, optionally, a setter; both receive the instance first.
template <typename Get, typename... Extra>
void def_property(py::handle cls, const char* name, Get&& get, const char* doc = nullptr) {
    static const Held property{import_attr("builtins", "property")};
    cls.attr(name) = (*property)(py::cpp_function(std::forward<Get>(get), py::is_method(cls)), py::none(),
                                 py::none(), doc ? py::str(doc) : py::object(py::none()));
}

template <typename Get, typename Set>
void def_property(py::handle cls, const char* name, Get&& get, Set&& set, const char* doc = nullptr) {
    static const Held property{import_attr("builtins", "property")};
    cls.attr(name) = (*property)(py::cpp_function(std::forward<Get>(get), py::is_method(cls)),
                                 py::cpp_function(std::forward<Set>(set), py::is_method(cls)), py::none(),
                                 doc ? py::str(doc) : py::object(py::none()));
}

// An abstract method whose body is `f` (what `super().name(...)` runs); like `def_method`,
// `f` receives the instance first and only the parameters after it are annotated. Call
// `finish_abc(cls)` after the last one.
template <typename F, typename... Extra>
void def_abstract(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::object impl = with_signature(
        name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...),
        Receiver::instance);
    cls.attr(name) = abstract_method(std::move(impl), name);
}

}  // namespace support

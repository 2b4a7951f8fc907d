// Signatures that `help()`, `inspect.signature` and notebook tooltips can read.
//
// pybind11's own generated signature lines are turned off (the help texts are the library's
// own words), so a function built in C++ would show no parameters at all. Python reads the
// signature of a built-in function from the head of its internal help text:
//
//     accuracy(pred=None, label=None, **kwargs)
//     --
//
//     <the help text>
//
// and strips that head from `__doc__`, so the help text users see stays as it is. The head is
// written here from the argument records pybind11 keeps for the binding (names, defaults,
// `*args`/`**kwargs`, positional-only and keyword-only markers), the same records that decide
// how a call's arguments are matched, so the shown signature and the accepted one cannot
// drift apart.
//
// A text signature can carry only defaults whose text form is a Python literal (None, flags,
// numbers, texts, and tuples, lists and dicts of them). Any other default (an array, a
// function, NaN) is written as `...`: the parameter shows as optional without a misleading
// value. A function of a class carries its full signature, with the true default objects
// and any declared parameter types, as `__signature__` (see `class_function`).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "support/arguments.hpp"

namespace support {

namespace py = pybind11;

// The module function users see for `func`, a function that pybind11 has just built: a
// built-in function named `name` with the text signature at the head of `func`'s help text,
// whose calls pass through to `func`. Its `__self__` is a module, so its `__qualname__` is
// its own name, `__module__` stays `func`'s, it pickles by reference and `help()` does not
// take it for a bound method.
//
// Calls are checked on the way (see arguments.hpp): a call that does not bind to the
// parameters raises the interpreter's own TypeError, and, when `checks` gives the C++
// parameters' checks, so does an argument that a parameter cannot take.
py::object with_signature(const char* name, py::object func, Receiver receiver,
                          std::optional<CallChecks> checks = std::nullopt);

// The function of a class that users see for `func` (as `with_signature`, whose checks it
// makes too): an object of the type `zorv_core.function`, which binds to the instance it is
// read through as a Python function does (so it is a method as it stands, and a class or
// static method under `classmethod` or `staticmethod`). Once its class exists (`set_owner`),
// its `__qualname__` is `Class.name` (the class's own qualified name, nested classes
// included), which names it in its argument errors and by which it pickles, and its
// receiver must be an instance (a subclass, for class methods) of that class, as for the
// methods of built-in types. Its `__signature__` shows the true default objects and the
// declared types (`declare_types`).
py::object class_function(const char* name, py::object func, Receiver receiver,
                          std::optional<CallChecks> checks = std::nullopt);

// Make `cls` the class whose function `func` (made by `class_function`) is.
void set_owner(py::handle func, py::handle cls);

// Declared parameter types of a function, by parameter name.
using DeclaredTypes = std::initializer_list<std::pair<const char*, py::object>>;

// Declare `types` for parameters of `func` (made by `class_function`): they show as the
// annotations of its signature, and of its class's when it is a constructor. Nothing checks
// them.
void declare_types(py::handle func, DeclaredTypes types);

// Register the function type; called once from the toolkit's own init.
void init_signatures();

}  // namespace support

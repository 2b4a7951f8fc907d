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
// value. A constructor's full signature, with the true default objects and any declared
// parameter types, is the class's `__signature__` (see `constructor_signature`).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "support/arguments.hpp"

namespace support {

namespace py = pybind11;

// The callable users see for `func`, a function that pybind11 has just built: a built-in
// function named `name` with the text signature at the head of `func`'s help text, whose
// calls pass through to `func`. Its `__self__` is a module, so its `__qualname__` is its
// own name, `__module__` stays `func`'s, a module function pickles by reference and `help()`
// does not take it for a bound method.
//
// Calls are checked on the way (see arguments.hpp): a call that does not bind to the
// parameters raises the interpreter's own TypeError, and, when `checks` gives the C++
// parameters' checks, so does an argument that a parameter cannot take; the receiver of a
// method of a class (`set_owner`) must be an instance (a subclass, for class methods) of
// that class, as for the methods of built-in types.
py::object with_signature(const char* name, py::object func, Receiver receiver,
                          std::optional<CallChecks> checks = std::nullopt);

// `func` (a function made by `with_signature`) wrapped as an instance method: read through
// a class it is the function itself, through an instance a bound method.
py::object instance_method(py::handle func);

// Make `cls` the class whose method `func` (a function made by `with_signature`) is: its
// receiver is checked against `cls`, and its argument errors name it `Class.name`.
void set_owner(py::handle func, py::handle cls);

// Remake the functions that pybind11 itself made for the members of `cls` (a `py::class_`:
// methods, static methods, property accessors) as functions of `with_signature` owned by
// `cls`, so that their calls are checked the same way.
void own_members(py::handle cls);

// Declared parameter types of a constructor, by parameter name.
using DeclaredTypes = std::initializer_list<std::pair<const char*, py::object>>;

// The class's `__signature__` for the constructor `init` (a method built with
// `with_signature`), without `self`, with the true default objects and `declared` types as
// annotations. It shows for the class itself and for subclasses that keep this constructor;
// a subclass with a constructor of its own shows that one's.
py::object constructor_signature(py::handle init, py::dict declared = py::dict());

// Register the helper types; called once from the toolkit's own init.
void init_signatures(py::module_& root);

}  // namespace support

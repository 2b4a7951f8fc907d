// Python operations the bindings need, each written once.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

namespace py = pybind11;

// Python's truth test (`bool(value)`), raising what `__bool__` or `__len__` raise.
bool truthy(py::handle value);

// Python's truth test, or `otherwise` where the test raises an ordinary error: an object that
// cannot tell (an unfitted scikit-learn ensemble, whose length counts trees it does not have yet;
// an array of several values) is taken as `otherwise` says. Other errors (KeyboardInterrupt)
// propagate.
bool truthy_or(py::handle value, bool otherwise);

// `a <op> b` with Python's rich comparison and truth test (`op` is Py_LT, Py_EQ, ...).
bool compare(py::handle a, py::handle b, int op);

// Python's operators on objects (`a + b`, `a - b`, `a / b`, `a & b`, `abs(a)`), elementwise
// on arrays, raising what Python raises.
py::object add(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);
py::object true_divide(py::handle a, py::handle b);
py::object bit_and(py::handle a, py::handle b);
py::object absolute(py::handle a);

// `a <op> b` as the object Python makes of it (an array of booleans for arrays).
py::object rich_compare(py::handle a, py::handle b, int op);

// `value in container`.
bool contains(py::handle container, py::handle value);

// The statement `target[key] = value`, on a target the caller holds. While the statement runs
// the interpreter holds a reference of its own to the target (on its evaluation stack), beside
// the caller's, and pandas counts on it: a DataFrame or Series whose `__setitem__` sees fewer
// references is taken for the temporary of a chained assignment (`df["a"][rows] = v`), which
// pandas 2 warns will stop working. `PyObject_SetItem` called from C++ holds none of its own,
// so this holds that reference for the call.
void set_item(const py::object& target, py::handle key, py::handle value);

// A new list of the distinct entries of `items`, each once, in the order they first appear
// (`list(dict.fromkeys(items))`; never through a set, whose order changes between processes).
py::list distinct_in_order(py::handle items);

// The items of a dict (key and value), or the entries of a list or tuple, as owned references
// taken in one go, before any of them is used. Library code that walks a container Python code
// can reach, while it calls anything that may run Python code (hashing, comparison,
// isinstance, attribute reads, a user's override, logging), walks these, as a Python loop over
// `list(d.items())` would: that code may change or empty the container meanwhile, and
// pybind11's own iteration of a dict or list hands out borrowed references (and, for a list, a
// pointer into its item array), which that change would leave dangling.
using Items = std::vector<std::pair<py::object, py::object>>;
Items dict_items(const py::handle& dict);
std::vector<py::object> list_items(const py::handle& list);

// `str(value)` and `repr(value)` as C++ texts.
std::string str_text(py::handle value);
std::string repr_text(py::handle value);

// Raise the built-in exception `type` (PyExc_ValueError, ...) with a fixed text.
[[noreturn]] void raise(PyObject* type, const std::string& text);

// The keywords of the call `callee(**named, **further)`, merged as the interpreter merges
// them: a keyword of `further` that `named` holds already is Python's own TypeError
// "<callee>() got multiple values for keyword argument 'k'", `<callee>` written as Python
// writes a callable in its messages (module and qualified name).
py::dict merge_keywords(const py::handle& callee, const py::dict& named, const py::dict& further);

// `getattr(obj, name)`, or nothing when that raises AttributeError (what `hasattr` tests);
// any other error passes.
std::optional<py::object> lookup(const py::handle& obj, const char* name);
std::optional<py::object> lookup(const py::handle& obj, const py::handle& name);

// `getattr(obj, name, None)`.
py::object attr_or_none(const py::handle& obj, const char* name);

// The exception that `error` carries, with its traceback set on it where logging reads it
// (`logger.warning(text, exc_info=caught(error))`).
py::object caught(py::error_already_set& error);

// Unpack `value` into exactly `n` objects, failing with the errors of Python's own
// `a, b = value`.
std::vector<py::object> unpack(py::handle value, std::size_t n);

// `with manager as value: body(value)` with the semantics of the statement: `__exit__`
// receives the type, value and traceback of an error that leaves the body and may suppress
// it (then `with_block` returns an empty object); after a body that ends normally it
// receives three Nones, and `with_block` returns what the body returned (an empty object
// for a body without a result).
template <typename Body>
py::object with_block(const py::object& manager, Body&& body) {
    py::object type = py::type::of(manager);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    py::object result;
    try {
        try {
            if constexpr (std::is_void_v<decltype(body(value))>)
                std::forward<Body>(body)(value);
            else
                result = py::object(std::forward<Body>(body)(value));
        } catch (py::builtin_exception& error) {
            error.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& error) {
        py::object exc = error.value();
        py::object trace = error.trace() ? error.trace() : py::object(py::none());
        if (truthy(exit(manager, error.type(), exc, trace))) return py::object();
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace support

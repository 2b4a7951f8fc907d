/*
 * Wraps CPython C API calls so that their error returns become C++ exceptions: a negative int or a
 * null object means a Python error is set, and py::error_already_set takes it over. Object results
 * are new references, which result_of steals. Several helpers build the interpreter's own error
 * texts, so callers see the TypeError or ValueError that Python code would raise.
 */
#include "support/pyops.hpp"

namespace support {

bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

bool truthy_or(py::handle value, bool otherwise) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result >= 0) return result != 0;
    // The error must be cleared before returning, or it would stay set and surface at a later,
    // unrelated API call.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return otherwise;
}

bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

namespace {

// Null means the call raised, so the set error is thrown instead of wrapping a null object.
py::object result_of(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object add(py::handle a, py::handle b) { return result_of(PyNumber_Add(a.ptr(), b.ptr())); }

py::object subtract(py::handle a, py::handle b) { return result_of(PyNumber_Subtract(a.ptr(), b.ptr())); }

py::object true_divide(py::handle a, py::handle b) {
    return result_of(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object bit_and(py::handle a, py::handle b) { return result_of(PyNumber_And(a.ptr(), b.ptr())); }

py::object absolute(py::handle a) { return result_of(PyNumber_Absolute(a.ptr())); }

py::object rich_compare(py::handle a, py::handle b, int op) {
    return result_of(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool contains(py::handle container, py::handle value) {
    const int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

void set_item(const py::object& target, py::handle key, py::handle value) {
    // The interpreter's own reference while it runs the statement.
    const py::object statement = target;
    if (PyObject_SetItem(statement.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::list distinct_in_order(py::handle items) {
    // A dict keeps insertion order and ignores repeats, so [3, 1, 3, 2] gives [3, 1, 2];
    // unhashable items raise.
    py::dict seen;
    for (py::handle item : items)
        if (!seen.contains(item)) seen[item] = py::none();
    return py::list(seen);
}

Items dict_items(const py::handle& dict) {
    // PyDict_Next needs a dict; subclasses pass, and their stored items are read without calling
    // any overridden items().
    if (!PyDict_Check(dict.ptr())) throw py::type_error("dict_items() needs a dict");
    Items items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Nothing here runs Python code: the dict cannot change until the snapshot is complete.
    while (PyDict_Next(dict.ptr(), &position, &key, &value))
        items.emplace_back(py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(value));
    return items;
}

std::vector<py::object> list_items(const py::handle& list) {
    // For a list or tuple, PySequence_Fast returns the object itself; for any other iterable it
    // returns a new list built from it. The text is its TypeError for a value that is not
    // iterable.
    auto fast =
        py::reinterpret_steal<py::object>(PySequence_Fast(list.ptr(), "list_items() needs a sequence"));
    if (!fast) throw py::error_already_set();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** entries = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<py::object> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items.push_back(py::reinterpret_borrow<py::object>(entries[i]));
    return items;
}

std::string str_text(py::handle value) { return py::str(value).cast<std::string>(); }

std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

namespace {

// How the interpreter names a callable in its argument errors: `module.qualname()`, without
// the module for built-ins, and the callable's `str()` when it has no qualified name.
std::string callable_text(const py::handle& callee) {
    const auto qualname = lookup(callee, "__qualname__");
    if (!qualname) return str_text(callee);
    const py::object module = attr_or_none(callee, "__module__");
    // A None module or "builtins" is left out, as Python writes len(); a __module__ of "mylib"
    // with qualname "Model.fit" gives "mylib.Model.fit()".
    if (!module.is_none() && compare(module, py::str("builtins"), Py_NE))
        return str_text(module) + "." + str_text(*qualname) + "()";
    return str_text(*qualname) + "()";
}

}  // namespace

// Both dicts are snapshotted because hashing a key may run Python code that changes them. Keys of
// named go in first, so merge_keywords(f, {'a': 1}, {'a': 2}) raises the TypeError for 'a'.
py::dict merge_keywords(const py::handle& callee, const py::dict& named, const py::dict& further) {
    py::dict keywords;
    for (const auto& [key, value] : dict_items(named)) keywords[key] = value;
    for (const auto& [key, value] : dict_items(further)) {
        if (keywords.contains(key))
            raise(PyExc_TypeError, callable_text(callee) + " got multiple values for keyword argument '" +
                                       str_text(key) + "'");
        keywords[key] = value;
    }
    return keywords;
}

namespace {

std::optional<py::object> found_or_none(PyObject* value) {
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

}  // namespace

std::optional<py::object> lookup(const py::handle& obj, const char* name) {
    return found_or_none(PyObject_GetAttrString(obj.ptr(), name));
}

std::optional<py::object> lookup(const py::handle& obj, const py::handle& name) {
    return found_or_none(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

py::object attr_or_none(const py::handle& obj, const char* name) {
    return lookup(obj, name).value_or(py::none());
}

// An existing traceback on the exception is kept; only when it has none is the one
// error_already_set fetched attached, so logging's exc_info can print it.
py::object caught(py::error_already_set& error) {
    py::object exception = error.value();
    const auto own = py::reinterpret_steal<py::object>(PyException_GetTraceback(exception.ptr()));
    const py::object& trace = error.trace();
    if (!own && trace && !trace.is_none() && PyException_SetTraceback(exception.ptr(), trace.ptr()) < 0)
        throw py::error_already_set();
    return exception;
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    // PyIter_Next returns null both at the end and on error; PyErr_Occurred tells them apart, so
    // an iterator's own error propagates.
    const auto next = [&iterator]() {
        auto item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!item && PyErr_Occurred()) throw py::error_already_set();
        return item;
    };
    std::vector<py::object> items;
    items.reserve(n);
    while (items.size() < n) {
        py::object item = next();
        if (!item)
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(items.size()) + ")");
        items.push_back(std::move(item));
    }
    // One item more is drawn, as Python does: three values for n = 2 raise "too many values to
    // unpack (expected 2)".
    if (next()) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    return items;
}

}  // namespace support

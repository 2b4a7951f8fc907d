// What a class defines and what it inherits, read from the class itself: no metaclass, descriptor
// or attribute hook runs.
#pragma once

#include <pybind11/pybind11.h>

namespace support {

namespace py = pybind11;

// The entry `name` of the namespace `type` defines itself (not one it inherits), or null. The
// reference is borrowed: the class keeps the entry alive while it holds it.
PyObject* own_class_entry(PyTypeObject* type, PyObject* name);

// The entry `name` resolves to on `type` along its method resolution order (the first class in
// the order that defines it), or null; borrowed, as above.
PyObject* class_lookup(PyTypeObject* type, PyObject* name);

// The method resolution order of `type`, the one attribute lookup follows.
py::tuple class_order(PyTypeObject* type);

}  // namespace support

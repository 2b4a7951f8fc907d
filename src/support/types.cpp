// CPython internals: tp_dict, tp_mro.
// (The type object's own members, read where the public API has no call that reads them without
// running a metaclass's code: its `__dict__` and `__mro__` attributes are ones a metaclass can
// replace. tp_dict only before 3.12, which brings PyType_GetDict.)
#include "support/types.hpp"

namespace support {

namespace {

// The namespace `type` defines. A built-in class keeps its own apart from tp_dict from 3.12 on,
// where PyType_GetDict finds it.
py::dict class_namespace(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return py::reinterpret_steal<py::dict>(PyType_GetDict(type));
#else
    return py::reinterpret_borrow<py::dict>(type->tp_dict);
#endif
}

}  // namespace

PyObject* own_class_entry(PyTypeObject* type, PyObject* name) {
    const py::dict names = class_namespace(type);
    if (!names) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(names.ptr(), name);
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return entry;
}

py::tuple class_order(PyTypeObject* type) {
    if (type->tp_mro == nullptr) return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(type)));
    return py::reinterpret_borrow<py::tuple>(type->tp_mro);
}

PyObject* class_lookup(PyTypeObject* type, PyObject* name) {
    for (py::handle base : class_order(type))
        if (PyObject* entry = own_class_entry(reinterpret_cast<PyTypeObject*>(base.ptr()), name))
            return entry;
    return nullptr;
}

}  // namespace support

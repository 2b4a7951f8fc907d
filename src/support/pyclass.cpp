/*
 * Builds ordinary Python classes from C++ by calling a metaclass with a prepared namespace, and
 * caches imported modules for the life of the process. define_abc uses define_class with
 * abc.ABCMeta, and finish_abc then runs abc.update_abstractmethods on a class once its abstract
 * methods are attached.
 */
#include "support/pyclass.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace support {

const py::object& import_cached(const char* name) {
    // Allocated and never freed, so no Python object is released by a C++ static destructor after
    // the interpreter has gone.
    static auto* modules = new std::map<std::string, py::object>();
    auto it = modules->find(name);
    // A name not yet cached is imported; when the import raises, nothing is stored and the next
    // call tries again.
    if (it == modules->end()) it = modules->emplace(name, py::module_::import(name)).first;
    return it->second;
}

py::object import_attr(const char* module, const char* attr) { return import_cached(module).attr(attr); }

py::object define_class(py::module_& mod, const char* name, py::tuple bases, const char* doc,
                        py::handle metaclass) {
    py::dict ns;
    ns["__module__"] = mod.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Without a metaclass the built-in type is called, as a plain class statement does:
    // define_class(mod, "Foo") runs type("Foo", (), ns) and binds mod.Foo.
    py::handle meta = metaclass ? metaclass : py::handle(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = meta(py::str(name), bases, ns);
    mod.attr(name) = cls;
    return cls;
}

py::object define_abc(py::module_& mod, const char* name, py::tuple bases, const char* doc) {
    static const Held abc_meta{import_attr("abc", "ABCMeta")};
    return define_class(mod, name, std::move(bases), doc, *abc_meta);
}

void finish_abc(py::handle cls) {
    static const Held update{import_attr("abc", "update_abstractmethods")};
    (*update)(cls);
}

}  // namespace support

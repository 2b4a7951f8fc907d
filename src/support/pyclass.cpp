#include "support/pyclass.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace support {

namespace {

// A function slot that abc.ABCMeta counts as abstract. Read through a class it is
// itself; read through an instance it is that instance's bound method.
class AbstractMethod {
public:
    explicit AbstractMethod(py::object impl) : impl_(std::move(impl)) {}

    static py::object get(py::object self, py::object instance, py::object /*owner*/) {
        if (instance.is_none()) return self;
        static const Held method_type{import_attr("types", "MethodType")};
        return (*method_type)(self.cast<const AbstractMethod&>().impl_, instance);
    }

    py::object call(py::args args, py::kwargs kwargs) const { return impl_(*args, **kwargs); }

private:
    py::object impl_;
};

}  // namespace

const char* function_name(const char* name) {
    const std::string_view view(name);
    if (view == "__init__") return "init";
    if (view == "__setstate__") return "setstate";
    return name;
}

bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

const py::object& import_cached(const char* name) {
    static auto* modules = new std::map<std::string, py::object>();
    auto it = modules->find(name);
    if (it == modules->end()) it = modules->emplace(name, py::module_::import(name)).first;
    return it->second;
}

py::object import_attr(const char* module, const char* attr) {
    return import_cached(module).attr(attr);
}

py::object define_class(py::module_& mod, const char* name, py::tuple bases, const char* doc,
                        py::handle metaclass) {
    py::dict ns;
    ns["__module__"] = mod.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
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

py::object define_enum(py::module_& mod, const char* name,
                       std::initializer_list<std::pair<const char*, py::object>> members,
                       const char* doc) {
    static const Held enum_type{import_attr("enum", "Enum")};
    py::list items;
    for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
    py::object cls = (*enum_type)(py::str(name), items, py::arg("module") = mod.attr("__name__"),
                                  py::arg("qualname") = py::str(name));
    if (doc) cls.attr("__doc__") = py::str(doc);
    mod.attr(name) = cls;
    return cls;
}

py::object define_namedtuple(py::module_& mod, const char* name,
                             std::initializer_list<const char*> fields, const char* doc) {
    static const Held namedtuple{import_attr("collections", "namedtuple")};
    py::list names;
    for (const char* field : fields) names.append(py::str(field));
    py::object cls = (*namedtuple)(py::str(name), names, py::arg("module") = mod.attr("__name__"));
    if (doc) cls.attr("__doc__") = py::str(doc);
    mod.attr(name) = cls;
    return cls;
}

py::object abstract_method(py::object impl, const char* name, const char* doc) {
    py::object doc_obj = doc ? py::object(py::str(doc)) : py::getattr(impl, "__doc__", py::none());
    py::object method = py::cast(AbstractMethod(std::move(impl)));
    method.attr("__name__") = py::str(name);
    method.attr("__doc__") = doc_obj;
    return method;
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                             " object");
    }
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
            throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                  std::to_string(items.size()) + ")");
        items.push_back(std::move(item));
    }
    if (next()) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    return items;
}

void init_support(py::module_& root) {
    py::class_<AbstractMethod>(root, "_AbstractMethod", py::dynamic_attr())
        .def("__get__", &AbstractMethod::get, py::arg("instance"), py::arg("owner") = py::none())
        .def("__call__", &AbstractMethod::call)
        .def_property_readonly("__isabstractmethod__", [](const AbstractMethod&) { return true; });
}

}  // namespace support

#include "support/signatures.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/recursion.hpp"

namespace support {

namespace {

using pybind11::detail::function_record;

constexpr int kMaxLiteralDepth = 8;

// The function users see is a built-in function of its own whose `__self__` is a small module
// object holding this state: the pybind11 function that does the work, and the method
// definition (name, help text with its signature head) of the function users see.
//
// CPython builds a built-in function's `__qualname__` from the type of its `__self__` unless
// that is a module, and `pickle`, `help()` and `inspect` take a built-in function whose
// `__self__` is not a module for a bound method. pybind11's own functions have its function
// record as `__self__` (their dispatcher needs it), so they show an internal type name as
// `__qualname__` prefix and as the class of their "instance".
// A C function of the METH_FASTCALL | METH_KEYWORDS convention (pybind11's dispatcher).
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Forwarding {
    py::object target;
    FastCall dispatch = nullptr;        // `target`'s own C function, called directly
    PyObject* dispatch_self = nullptr;  // and its `__self__`, both kept by `target`
    std::string name;
    std::string doc;
    PyMethodDef def{};
    Receiver receiver = Receiver::none;
    py::object owner;                         // the class of a method, once the class exists
    const function_record* record = nullptr;  // `target`'s, kept by it
    std::optional<CallRules> rules;           // none for an overloaded function
    // The C++ parameters' checks. With them, pybind11 is told to refuse a call it cannot
    // take quietly (as NotImplemented, the answer of an operator), and the binding and the
    // checks find out why; see `refused`.
    std::optional<CallChecks> checks;
};

Forwarding*& forwarding_of(PyObject* self) { return *static_cast<Forwarding**>(PyModule_GetState(self)); }

int forwarding_traverse(PyObject* self, visitproc visit, void* arg) {
    if (Forwarding* state = forwarding_of(self)) {
        Py_VISIT(state->target.ptr());
        Py_VISIT(state->owner.ptr());
    }
    return 0;
}

int forwarding_clear(PyObject* self) {
    if (Forwarding* state = forwarding_of(self)) {
        state->dispatch = nullptr;
        state->dispatch_self = nullptr;
        state->target = py::object();
        state->owner = py::object();
    }
    return 0;
}

void forwarding_free(void* self) {
    Forwarding*& state = forwarding_of(static_cast<PyObject*>(self));
    delete state;
    state = nullptr;
}

PyModuleDef g_forwarding_module = {
    PyModuleDef_HEAD_INIT, "zorv_core",      nullptr,         sizeof(Forwarding*), nullptr, nullptr,
    forwarding_traverse,   forwarding_clear, forwarding_free,
};

Forwarding* forwarding_state(py::handle func) {
    PyObject* self = PyCFunction_Check(func.ptr()) ? PyCFunction_GET_SELF(func.ptr()) : nullptr;
    if (!self || !PyModule_Check(self) || PyModule_GetDef(self) != &g_forwarding_module) return nullptr;
    return forwarding_of(self);
}

// The name the interpreter gives a Python function in its argument errors.
std::string qualname(const Forwarding& state) {
    if (!state.owner) return state.name;
    auto owner = py::reinterpret_steal<py::object>(
        PyType_GetQualName(reinterpret_cast<PyTypeObject*>(state.owner.ptr())));
    if (!owner) {
        PyErr_Clear();
        return state.name;
    }
    return py::str(owner).cast<std::string>() + "." + state.name;
}

PyObject* type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

// The object a method's call gives as its receiver: the first positional argument, or the
// keyword of the first parameter; null when the call gives none (the binding then reports
// it missing).
PyObject* receiver_of(const Forwarding& state, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (nargs > 0) return args[0];
    PyObject* first = state.rules ? state.rules->first_keyword() : nullptr;
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    for (std::size_t k = 0; first && k < nkw; ++k)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), first) == 0) return args[nargs + k];
    return nullptr;
}

std::string unconvertible(const Forwarding& state) {
    return qualname(state) + "() got arguments of types it does not take";
}

// After pybind11 found no way to take a call's arguments: the interpreter's TypeError for a
// call that does not bind, else the one for the argument that could not be converted. A
// function that may return any object and itself returned NotImplemented keeps its result.
PyObject* refused(const Forwarding& state, PyObject* result, PyObject* const* args, std::size_t nargs,
                  PyObject* kwnames) {
    if (state.checks) {
        if (result != Py_NotImplemented) return result;
        const std::string name = qualname(state);
        std::string text = state.rules->binding_error(nargs, kwnames, name);
        if (text.empty()) text = state.rules->conversion_error(args, nargs, kwnames, *state.checks, name);
        if (text.empty()) {
            if (state.checks->returns_any) return result;
            text = unconvertible(state);
        }
        Py_DECREF(result);
        return type_error(text);
    }
    // pybind11's own report, which only a function without checks gives, and only for
    // arguments it cannot convert (its calls are bound first): replaced by one that names
    // the function and shows no argument.
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError) || !state.record) return result;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    auto text = py::reinterpret_steal<py::object>(value ? PyObject_Str(value) : nullptr);
    const std::string head = std::string(state.record->name) + "(): incompatible ";
    if (!text || py::str(text).cast<std::string>().rfind(head, 0) != 0) {
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return type_error(unconvertible(state));
}

PyObject* call_checked(Forwarding* state, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    const auto nargs = static_cast<std::size_t>(count);
    if (state->owner) {
        PyObject* receiver = receiver_of(*state, args, nargs, kwnames);
        if (receiver &&
            !receiver_fits(state->receiver, receiver, reinterpret_cast<PyTypeObject*>(state->owner.ptr()),
                           state->name.c_str()))
            return nullptr;
    }
    // pybind11 refuses every call that does not bind, but only a function with checks has
    // it refuse quietly; the calls of any other function are bound first, so that pybind11's
    // own report (which shows every argument's repr) never runs for them.
    if (state->rules && !state->checks && !state->rules->binds(nargs, kwnames))
        return type_error(state->rules->binding_error(nargs, kwnames, qualname(*state)));
    PyObject* result = state->dispatch ? state->dispatch(state->dispatch_self, args, count, kwnames)
                                       : PyObject_Vectorcall(state->target.ptr(), args, nargs, kwnames);
    if (result && result != Py_NotImplemented) return result;
    return refused(*state, result, args, nargs, kwnames);
}

// Every call into the library is a level of recursion: Python code it calls may call into it
// again (see recursion.hpp). The interpreter counts the call of a built-in function against
// its recursion limit itself; the stack is checked here.
PyObject* call_target(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    Forwarding* state = forwarding_of(self);
    if (!state || !state->target) {
        PyErr_SetString(PyExc_RuntimeError, "the function has been released");
        return nullptr;
    }
    if (!RecursionGuard::stack_allows(" while calling a Python object")) return nullptr;
    return call_checked(state, args, count, kwnames);
}

// The pybind11 record behind `func`, looking through forwarding functions; null for anything
// pybind11 did not build.
function_record* record_of(py::handle func) {
    py::handle cfunc = pybind11::detail::get_function(func);
    if (!cfunc || !PyCFunction_Check(cfunc.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(cfunc.ptr());
    if (!self) return nullptr;
    if (PyModule_Check(self) && PyModule_GetDef(self) == &g_forwarding_module) {
        Forwarding* state = forwarding_of(self);
        return state ? record_of(state->target) : nullptr;
    }
    return pybind11::detail::function_record_ptr_from_PyObject(self);
}

// Whether `repr(value)` reads back as `value` in a text signature, which accepts Python
// literals only. Containers nested deeper than a default would sensibly be (or holding
// themselves) do not count.
bool is_literal(py::handle value, int depth = 0) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
        PyBytes_CheckExact(v))
        return true;
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    if (depth >= kMaxLiteralDepth) return false;
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        for (py::handle item : value)
            if (!is_literal(item, depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(v)) {
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value))
            if (!is_literal(key, depth + 1) || !is_literal(item, depth + 1)) return false;
        return true;
    }
    return false;
}

// `name(a, b=1, /, c=None, *args, d, **kwargs)`.
std::string text_signature(const char* name, const std::vector<Parameter>& params) {
    std::string text = std::string(name) + "(";
    bool star_written = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Parameter& p = params[i];
        if (i > 0) text += ", ";
        if (p.kind == Kind::keyword_only && !star_written) {
            text += "*, ";
            star_written = true;
        }
        if (p.kind == Kind::var_positional) {
            text += "*";
            star_written = true;
        }
        if (p.kind == Kind::var_keyword) text += "**";
        text += p.name;
        if (p.default_value)
            text +=
                "=" + (is_literal(p.default_value) ? py::repr(p.default_value).cast<std::string>() : "...");
        const bool last_positional_only =
            p.kind == Kind::positional_only &&
            (i + 1 == params.size() || params[i + 1].kind != Kind::positional_only);
        if (last_positional_only) text += ", /";
    }
    return text + ")";
}

// The class attribute `__signature__` of a class whose constructor is built in C++.
class ConstructorSignature {
public:
    ConstructorSignature(py::object init, py::dict declared)
        : init_(std::move(init)), declared_(std::move(declared)) {}

    static py::object get(py::object self, py::object instance, py::object owner) {
        if (!instance.is_none()) throw py::attribute_error("__signature__");
        auto& sig = self.cast<ConstructorSignature&>();
        if (owner.is_none() || !py::getattr(owner, "__init__", py::none()).is(sig.init_)) return py::none();
        if (!sig.made_) {
            sig.signature_ = sig.make();
            sig.made_ = true;
        }
        return sig.signature_;
    }

private:
    py::object make() const {
        const function_record* rec = record_of(init_);
        // Not built by pybind11, or overloaded: `inspect` finds what it can by itself.
        if (!rec || rec->next) return py::none();
        const py::object parameter = lazy_attr<"inspect", "Parameter">();
        const py::object empty = parameter.attr("empty");
        const py::object kinds[] = {parameter.attr("POSITIONAL_ONLY"),
                                    parameter.attr("POSITIONAL_OR_KEYWORD"), parameter.attr("VAR_POSITIONAL"),
                                    parameter.attr("KEYWORD_ONLY"), parameter.attr("VAR_KEYWORD")};
        py::list params;
        const std::vector<Parameter> all = parameters_of(*rec, Receiver::instance);
        for (std::size_t i = 1; i < all.size(); ++i) {
            const Parameter& p = all[i];
            py::str name(p.name);
            params.append(parameter(
                name, kinds[static_cast<int>(p.kind)],
                py::arg("default") =
                    p.default_value ? py::reinterpret_borrow<py::object>(p.default_value) : empty,
                py::arg("annotation") = declared_.contains(name) ? py::object(declared_[name]) : empty));
        }
        return lazy_attr<"inspect", "Signature">()(params);
    }

    py::object init_;
    py::dict declared_;
    py::object signature_;
    bool made_ = false;
};

}  // namespace

py::object with_signature(const char* name, py::object func, Receiver receiver,
                          std::optional<CallChecks> checks) {
    py::handle target = pybind11::detail::get_function(func);
    function_record* rec = record_of(target);
    // Until the module's state holds it, `state` is released here.
    auto state = std::make_unique<Forwarding>();
    state->target = py::reinterpret_borrow<py::object>(target);
    state->name = name;
    state->receiver = receiver;
    state->record = rec;
    // An overloaded function has several signatures; a text signature holds one.
    if (rec && !rec->next) {
        const std::vector<Parameter> params = parameters_of(*rec, receiver);
        state->doc = text_signature(name, params) + "\n--\n\n";
        state->rules.emplace(params, *rec);
        if (checks) {
            // pybind11 answers NotImplemented, as for an operator, instead of its own report
            // of a call it cannot take; see `refused`.
            rec->is_operator = true;
            state->checks = std::move(checks);
        }
    }
    const char* doc = reinterpret_cast<PyCFunctionObject*>(target.ptr())->m_ml->ml_doc;
    state->doc += doc ? doc : "";
    // A call through this function has passed CPython's own call checks already; the
    // target's C function (pybind11's dispatcher) then takes the arguments directly.
    if (PyCFunction_GET_FLAGS(target.ptr()) == (METH_FASTCALL | METH_KEYWORDS)) {
        state->dispatch =
            reinterpret_cast<FastCall>(reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(target.ptr())));
        state->dispatch_self = PyCFunction_GET_SELF(target.ptr());
    }
    state->def = {state->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(call_target)),
                  METH_FASTCALL | METH_KEYWORDS, state->doc.c_str()};

    py::object module_name = target.attr("__module__");
    // pybind11 leaves it unset for the methods of its own classes: theirs is the class's.
    if (module_name.is_none() && rec && rec->scope) module_name = rec->scope.attr("__module__");
    py::object module_spec = lazy_attr<"types", "SimpleNamespace">()(py::arg("name") = module_name);
    py::object self =
        py::reinterpret_steal<py::object>(PyModule_FromDefAndSpec(&g_forwarding_module, module_spec.ptr()));
    if (!self || PyModule_ExecDef(self.ptr(), &g_forwarding_module) != 0) throw py::error_already_set();
    PyMethodDef* def = &state->def;
    forwarding_of(self.ptr()) = state.release();
    auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, self.ptr(), module_name.ptr()));
    if (!function) throw py::error_already_set();
    return function;
}

py::object instance_method(py::handle func) {
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(func.ptr()));
    if (!method) throw py::error_already_set();
    return method;
}

void set_owner(py::handle func, py::handle cls) {
    Forwarding* state = forwarding_state(func);
    if (!state) throw std::logic_error("only a function made by with_signature belongs to a class");
    if (!PyType_Check(cls.ptr())) throw std::logic_error("a function belongs to a class");
    state->owner = py::reinterpret_borrow<py::object>(cls);
}

void own_members(py::handle cls) {
    const auto is_binding = [](py::handle func) {
        return func && PyCFunction_Check(func.ptr()) && !forwarding_state(func) && record_of(func);
    };
    const auto remade = [&cls](const std::string& name, py::handle func, Receiver receiver) {
        py::object function =
            with_signature(name.c_str(), py::reinterpret_borrow<py::object>(func), receiver);
        set_owner(function, cls);
        return function;
    };
    const py::object& property = lazy_attr<"builtins", "property">();
    const py::object& staticmethod = lazy_attr<"builtins", "staticmethod">();
    const py::dict members(cls.attr("__dict__"));
    for (auto [key, value] : members) {
        const std::string name = py::str(key);
        if (PyInstanceMethod_Check(value.ptr())) {
            py::handle func = PyInstanceMethod_GET_FUNCTION(value.ptr());
            if (is_binding(func)) cls.attr(key) = instance_method(remade(name, func, Receiver::instance));
        } else if (py::isinstance(value, staticmethod)) {
            py::object func = value.attr("__func__");
            if (is_binding(func)) cls.attr(key) = staticmethod(remade(name, func, Receiver::none));
        } else if (py::isinstance(value, property)) {
            py::object get = value.attr("fget"), set = value.attr("fset");
            if (!is_binding(get) && !is_binding(set)) continue;
            if (is_binding(get)) get = remade(name, get, Receiver::instance);
            if (is_binding(set)) set = remade(name, set, Receiver::instance);
            cls.attr(key) = py::type::of(value)(get, set, value.attr("fdel"), value.attr("__doc__"));
        }
    }
}

py::object constructor_signature(py::handle init, py::dict declared) {
    py::object function = py::reinterpret_borrow<py::object>(pybind11::detail::get_function(init));
    if (declared.size() > 0) {
        const function_record* rec = record_of(function);
        const std::vector<Parameter> params =
            rec ? parameters_of(*rec, Receiver::instance) : std::vector<Parameter>();
        for (auto [name, type] : declared) {
            const std::string text = py::str(name);
            bool found = false;
            for (const Parameter& p : params) found = found || p.name == text;
            if (!found)
                throw std::logic_error("a type is declared for " + text + ", which the constructor lacks");
        }
    }
    return py::cast(ConstructorSignature(std::move(function), std::move(declared)));
}

void init_signatures(py::module_& root) {
    internal_class<ConstructorSignature>(root, "_ConstructorSignature", [](auto& cls) {
        cls.def("__get__", &ConstructorSignature::get, py::arg("instance"), py::arg("owner") = py::none());
    });
}

}  // namespace support

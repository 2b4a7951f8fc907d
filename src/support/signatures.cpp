// Signatures and help texts of the toolkit's functions (see signatures.hpp).
//
// pybind11 internals: function_record, get_function, function_record_ptr_from_PyObject.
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

// What every function of the toolkit holds: the pybind11 function that does the work, its
// name and help text (with the signature head that a built-in function's help text starts
// with), how its calls bind and are checked, and the class it belongs to.
//
// Users see it in one of two forms. A module function is a built-in function whose
// `__self__` is a small module object holding the state: CPython gives such a function its
// own name as `__qualname__`, and `pickle`, `help()` and `inspect` take it for a plain
// function (a built-in function whose `__self__` is anything else is taken for a bound
// method; pybind11's own functions have their function record there). A function of a class
// is an object of the type `zorv_core.function` (see `ClassFunction`), which binds like a
// Python function and carries the qualified name a Python class gives its functions.

// A C function of the METH_FASTCALL | METH_KEYWORDS convention (pybind11's dispatcher).
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Forwarding {
    py::object target;
    FastCall dispatch = nullptr;        // `target`'s own C function, called directly
    PyObject* dispatch_self = nullptr;  // and its `__self__`, both kept by `target`
    std::string name;
    std::string doc;            // the signature head, then the help text
    std::size_t head_size = 0;  // the length of the head in `doc`
    PyMethodDef def{};          // a module function's method definition
    py::object module_name;     // `__module__`
    Receiver receiver = Receiver::none;
    py::object owner;                         // the class of a method, once the class exists
    const function_record* record = nullptr;  // `target`'s, kept by it
    std::optional<CallRules> rules;           // none for an overloaded function
    // The C++ parameters' checks. With them, pybind11 is told to refuse a call it cannot
    // take quietly (as NotImplemented, the answer of an operator), and the binding and the
    // checks find out why; see `refused`.
    std::optional<CallChecks> checks;
    py::dict declared;     // declared parameter types, by name
    py::object signature;  // the `inspect.Signature`, made on first read
};

int visit_state(Forwarding* state, visitproc visit, void* arg) {
    if (state) {
        Py_VISIT(state->target.ptr());
        Py_VISIT(state->owner.ptr());
        Py_VISIT(state->module_name.ptr());
        Py_VISIT(state->declared.ptr());
        Py_VISIT(state->signature.ptr());
    }
    return 0;
}

void clear_state(Forwarding* state) {
    if (!state) return;
    state->dispatch = nullptr;
    state->dispatch_self = nullptr;
    state->target = py::object();
    state->owner = py::object();
    state->module_name = py::object();
    state->declared = py::dict();
    state->signature = py::object();
}

Forwarding*& forwarding_of(PyObject* self) { return *static_cast<Forwarding**>(PyModule_GetState(self)); }

int forwarding_traverse(PyObject* self, visitproc visit, void* arg) {
    return visit_state(forwarding_of(self), visit, arg);
}

int forwarding_clear(PyObject* self) {
    clear_state(forwarding_of(self));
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

// A function of a class. Like a Python function it binds to the instance it is read through
// (and to the class, under `classmethod`), its `__qualname__` is `Class.name`, it pickles by
// that name, attributes can be set on it (`abc.abstractmethod` marks it), and `inspect` and
// `help()` read its `__signature__`, which shows the true default objects and the declared
// types. It is a method descriptor to the interpreter, so `obj.method(...)` calls it with
// `obj` first without making a bound method.
struct ClassFunction {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    Forwarding* state;
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject g_class_function_type_object{};    // filled in by `init_signatures`
PyTypeObject* g_class_function_type = nullptr;  // once it is ready

ClassFunction* as_class_function(py::handle func) {
    return g_class_function_type && Py_IS_TYPE(func.ptr(), g_class_function_type)
               ? reinterpret_cast<ClassFunction*>(func.ptr())
               : nullptr;
}

Forwarding* forwarding_state(py::handle func) {
    if (ClassFunction* function = as_class_function(func)) return function->state;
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

// Every call into the library is a level of recursion: Python code it calls may call into it
// again (see recursion.hpp). The interpreter counts the call of a module function, a built-in
// function, against its recursion limit itself, and `class_function_call` counts a class
// function's; the stack is checked here, for both.
PyObject* forward(Forwarding* state, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (!state || !state->target) {
        PyErr_SetString(PyExc_RuntimeError, "the function has been released");
        return nullptr;
    }
    if (!RecursionGuard::stack_allows(" while calling a Python object")) return nullptr;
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
    PyObject* result =
        state->dispatch ? state->dispatch(state->dispatch_self, args, static_cast<Py_ssize_t>(nargs), kwnames)
                        : PyObject_Vectorcall(state->target.ptr(), args, nargs, kwnames);
    if (result && result != Py_NotImplemented) return result;
    return refused(*state, result, args, nargs, kwnames);
}

// A module function's C function.
PyObject* call_target(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    return forward(forwarding_of(self), args, static_cast<std::size_t>(count), kwnames);
}

// The pybind11 record behind `func`, looking through the toolkit's functions; null for
// anything pybind11 did not build.
function_record* record_of(py::handle func) {
    py::handle cfunc = pybind11::detail::get_function(func);
    if (Forwarding* state = forwarding_state(cfunc))
        return state->target ? record_of(state->target) : nullptr;
    if (!cfunc || !PyCFunction_Check(cfunc.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(cfunc.ptr());
    if (!self) return nullptr;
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

// `inspect.Signature` of the function `state` describes, first parameter included, with the
// true default objects and the declared types as annotations; None for an overloaded
// function or one that pybind11 did not build.
py::object make_signature(const Forwarding& state) {
    if (!state.record || state.record->next) return py::none();
    const py::object& parameter = lazy_attr<"inspect", "Parameter">();
    const py::object empty = parameter.attr("empty");
    const py::object kinds[] = {parameter.attr("POSITIONAL_ONLY"), parameter.attr("POSITIONAL_OR_KEYWORD"),
                                parameter.attr("VAR_POSITIONAL"), parameter.attr("KEYWORD_ONLY"),
                                parameter.attr("VAR_KEYWORD")};
    py::list params;
    for (const Parameter& p : parameters_of(*state.record, state.receiver)) {
        py::str name(p.name);
        params.append(
            parameter(name, kinds[static_cast<int>(p.kind)],
                      py::arg("default") =
                          p.default_value ? py::reinterpret_borrow<py::object>(p.default_value) : empty,
                      py::arg("annotation") =
                          state.declared.contains(name) ? py::object(state.declared[name]) : empty));
    }
    return lazy_attr<"inspect", "Signature">()(params);
}

// The state of a function about to be made: `func` is a function that pybind11 has just
// built.
std::unique_ptr<Forwarding> forwarding(const char* name, const py::object& func, Receiver receiver,
                                       std::optional<CallChecks> checks) {
    py::handle target = pybind11::detail::get_function(func);
    function_record* rec = record_of(target);
    auto state = std::make_unique<Forwarding>();
    state->target = py::reinterpret_borrow<py::object>(target);
    state->name = name;
    state->receiver = receiver;
    state->record = rec;
    // An overloaded function has several signatures; a text signature holds one.
    if (rec && !rec->next) {
        const std::vector<Parameter> params = parameters_of(*rec, receiver);
        state->doc = text_signature(name, params) + "\n--\n\n";
        state->head_size = state->doc.size();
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
    state->module_name = target.attr("__module__");
    // pybind11 leaves it unset for the methods of its own classes: theirs is the class's.
    if (state->module_name.is_none() && rec && rec->scope) state->module_name = rec->scope.attr("__module__");
    return state;
}

// ---------------------------------------------------------------------------------------
// The type of the functions of a class.

ClassFunction* function_of(PyObject* self) { return reinterpret_cast<ClassFunction*>(self); }

// Counted against the interpreter's recursion limit, as a built-in function's call is: a
// method that calls back into Python recursively ends in RecursionError, not in a C stack
// overflow.
PyObject* class_function_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = forward(function_of(self)->state, args,
                               static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// As a Python function's: itself when read through a class, else bound to `instance`.
PyObject* class_function_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

int class_function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(function_of(self)->dict);
    return visit_state(function_of(self)->state, visit, arg);
}

int class_function_clear(PyObject* self) {
    Py_CLEAR(function_of(self)->dict);
    clear_state(function_of(self)->state);
    return 0;
}

void class_function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (function_of(self)->weakrefs) PyObject_ClearWeakRefs(self);
    class_function_clear(self);
    delete function_of(self)->state;
    function_of(self)->state = nullptr;
    PyObject_GC_Del(self);
}

// Each reader returns a new reference, or null with an exception set.
template <typename Read>
PyObject* read_state(PyObject* self, Read&& read) {
    try {
        return std::forward<Read>(read)(*function_of(self)->state).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject* class_function_name(PyObject* self, void*) {
    return read_state(self, [](const Forwarding& state) { return py::str(state.name); });
}

PyObject* class_function_qualname(PyObject* self, void*) {
    return read_state(self, [](const Forwarding& state) { return py::str(qualname(state)); });
}

PyObject* class_function_module(PyObject* self, void*) {
    return read_state(self, [](const Forwarding& state) { return state.module_name; });
}

// The class, as a built-in type's method descriptor names it: `help()` takes the help text
// of a method that has none from the same method of the class's bases, as for a Python class.
PyObject* class_function_objclass(PyObject* self, void*) {
    return read_state(self, [](const Forwarding& state) -> py::object {
        if (!state.owner) throw py::attribute_error("__objclass__");
        return state.owner;
    });
}

PyObject* class_function_doc(PyObject* self, void*) {
    return read_state(self, [](const Forwarding& state) -> py::object {
        if (state.doc.size() == state.head_size) return py::none();
        return py::str(state.doc.substr(state.head_size));
    });
}

// "(a, b=1)": the head of the help text without the name and the separator, as a built-in
// function's.
PyObject* class_function_text_signature(PyObject* self, void*) {
    return read_state(self, [](const Forwarding& state) -> py::object {
        constexpr std::size_t kSeparator = 5;  // "\n--\n\n"
        if (state.head_size == 0) return py::none();
        return py::str(state.doc.substr(state.name.size(), state.head_size - state.name.size() - kSeparator));
    });
}

PyObject* class_function_signature(PyObject* self, void*) {
    return read_state(self, [](Forwarding& state) {
        if (!state.signature) state.signature = make_signature(state);
        return state.signature;
    });
}

// Pickled by reference, by its qualified name in its module, as a Python function is.
PyObject* class_function_reduce(PyObject* self, PyObject*) { return class_function_qualname(self, nullptr); }

PyObject* class_function_repr(PyObject* self) {
    auto name = py::reinterpret_steal<py::object>(class_function_qualname(self, nullptr));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<function %U at %p>", name.ptr(), self);
}

PyGetSetDef g_class_function_getset[] = {
    {"__name__", class_function_name, nullptr, nullptr, nullptr},
    {"__qualname__", class_function_qualname, nullptr, nullptr, nullptr},
    {"__module__", class_function_module, nullptr, nullptr, nullptr},
    {"__objclass__", class_function_objclass, nullptr, nullptr, nullptr},
    {"__doc__", class_function_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", class_function_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", class_function_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_class_function_methods[] = {
    {"__reduce__", class_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::object with_signature(const char* name, py::object func, Receiver receiver,
                          std::optional<CallChecks> checks) {
    // Until the module's state holds it, `state` is released here.
    std::unique_ptr<Forwarding> state = forwarding(name, func, receiver, std::move(checks));
    state->def = {state->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(call_target)),
                  METH_FASTCALL | METH_KEYWORDS, state->doc.c_str()};
    py::object module_name = state->module_name;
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

py::object class_function(const char* name, py::object func, Receiver receiver,
                          std::optional<CallChecks> checks) {
    if (!g_class_function_type) throw std::logic_error("the toolkit's types are not registered yet");
    std::unique_ptr<Forwarding> state = forwarding(name, func, receiver, std::move(checks));
    ClassFunction* function = PyObject_GC_New(ClassFunction, g_class_function_type);
    if (!function) throw py::error_already_set();
    function->vectorcall = class_function_call;
    function->state = state.release();
    function->dict = nullptr;
    function->weakrefs = nullptr;
    PyObject_GC_Track(function);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
}

void set_owner(py::handle func, py::handle cls) {
    Forwarding* state = forwarding_state(func);
    if (!state) throw std::logic_error("only a function made by the toolkit belongs to a class");
    if (!PyType_Check(cls.ptr())) throw std::logic_error("a function belongs to a class");
    state->owner = py::reinterpret_borrow<py::object>(cls);
}

void declare_types(py::handle func, DeclaredTypes types) {
    Forwarding* state = forwarding_state(func);
    if (!state || !state->record)
        throw std::logic_error("types are declared for a function made by the toolkit");
    const std::vector<Parameter> params = parameters_of(*state->record, state->receiver);
    for (const auto& [name, type] : types) {
        bool found = false;
        for (const Parameter& p : params) found = found || p.name == name;
        if (!found)
            throw std::logic_error(std::string("a type is declared for ") + name + ", which " + state->name +
                                   " lacks");
        state->declared[py::str(name)] = type;
    }
    state->signature = py::object();
}

void init_signatures() {
    // Made ready once per process: a second import of the package after a failed one uses it
    // again.
    if (g_class_function_type) return;
    PyTypeObject& type = g_class_function_type_object;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);  // a static type lives as long as the process
    type.tp_name = "zorv_core.function";
    type.tp_basicsize = sizeof(ClassFunction);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                    Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_vectorcall_offset = offsetof(ClassFunction, vectorcall);
    type.tp_dictoffset = offsetof(ClassFunction, dict);
    type.tp_weaklistoffset = offsetof(ClassFunction, weakrefs);
    type.tp_dealloc = class_function_dealloc;
    type.tp_traverse = class_function_traverse;
    type.tp_clear = class_function_clear;
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = class_function_get;
    type.tp_repr = class_function_repr;
    type.tp_getset = g_class_function_getset;
    type.tp_methods = g_class_function_methods;
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
    g_class_function_type = &type;
}

}  // namespace support

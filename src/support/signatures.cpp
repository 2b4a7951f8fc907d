#include "support/signatures.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"

namespace support {

namespace {

using pybind11::detail::function_record;

constexpr int kMaxLiteralDepth = 8;

// `inspect.Parameter`'s kinds, in its order.
enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Parameter {
    std::string name;
    Kind kind;
    py::handle default_value;  // null: no default
};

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
};

Forwarding*& forwarding_of(PyObject* self) { return *static_cast<Forwarding**>(PyModule_GetState(self)); }

int forwarding_traverse(PyObject* self, visitproc visit, void* arg) {
    if (Forwarding* state = forwarding_of(self)) Py_VISIT(state->target.ptr());
    return 0;
}

int forwarding_clear(PyObject* self) {
    if (Forwarding* state = forwarding_of(self)) {
        state->dispatch = nullptr;
        state->dispatch_self = nullptr;
        state->target = py::object();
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

PyObject* call_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Forwarding* state = forwarding_of(self);
    if (!state || !state->target) {
        PyErr_SetString(PyExc_RuntimeError, "the function has been released");
        return nullptr;
    }
    // The arguments pass on as they came: pybind11 matches them to its parameters.
    if (state->dispatch) return state->dispatch(state->dispatch_self, args, nargs, kwnames);
    return PyObject_Vectorcall(state->target.ptr(), args, static_cast<std::size_t>(nargs), kwnames);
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

std::string parameter_name(const function_record& rec, std::size_t index, Receiver receiver) {
    if (index == 0 && receiver == Receiver::cls) return "cls";
    if (index < rec.args.size() && rec.args[index].name) return rec.args[index].name;
    if (index == 0 && rec.is_method) return "self";
    return "arg" + std::to_string(index - (rec.is_method ? 1 : 0));
}

// The parameters in call order, as pybind11 matches a call's arguments to them: the
// leading positional ones, then `*args`, then the keyword-only ones, then `**kwargs`.
// Parameters without an argument record (a binding without `py::arg`s) can only be given
// by position.
std::vector<Parameter> parameters_of(const function_record& rec, Receiver receiver) {
    const std::size_t named = rec.nargs - (rec.has_args ? 1 : 0) - (rec.has_kwargs ? 1 : 0);
    std::vector<Parameter> out;
    for (std::size_t i = 0; i < named; ++i) {
        if (rec.has_args && i == rec.nargs_pos) out.push_back({"args", Kind::var_positional, {}});
        const bool has_record = i < rec.args.size() && rec.args[i].name;
        Kind kind = Kind::positional_or_keyword;
        if (!has_record || i < rec.nargs_pos_only)
            kind = Kind::positional_only;
        else if (i >= rec.nargs_pos)
            kind = Kind::keyword_only;
        out.push_back(
            {parameter_name(rec, i, receiver), kind, has_record ? rec.args[i].value : py::handle()});
    }
    if (rec.has_args && rec.nargs_pos >= named) out.push_back({"args", Kind::var_positional, {}});
    if (rec.has_kwargs) out.push_back({"kwargs", Kind::var_keyword, {}});
    return out;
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

py::object with_signature(const char* name, py::object func, Receiver receiver) {
    py::handle target = pybind11::detail::get_function(func);
    const function_record* rec = record_of(target);
    auto* state = new Forwarding();
    state->target = py::reinterpret_borrow<py::object>(target);
    state->name = name;
    // An overloaded function has several signatures; a text signature holds one.
    if (rec && !rec->next) state->doc = text_signature(name, parameters_of(*rec, receiver)) + "\n--\n\n";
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
    py::object module_spec = lazy_attr<"types", "SimpleNamespace">()(py::arg("name") = module_name);
    py::object self =
        py::reinterpret_steal<py::object>(PyModule_FromDefAndSpec(&g_forwarding_module, module_spec.ptr()));
    // Until the module's state exists, `state` is ours to release.
    if (!self || PyModule_ExecDef(self.ptr(), &g_forwarding_module) != 0) {
        delete state;
        throw py::error_already_set();
    }
    forwarding_of(self.ptr()) = state;
    auto function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&state->def, self.ptr(), module_name.ptr()));
    if (!function) throw py::error_already_set();
    if (receiver != Receiver::instance) return function;
    // Read through a class it is the function itself; through an instance, a bound method.
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    return method;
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

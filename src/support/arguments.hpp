// Argument errors in the interpreter's own words.
//
// pybind11 matches a call's arguments against the argument records of a binding and, when
// nothing fits, raises its own dump ("incompatible function arguments ... Invoked with:
// <the repr of every argument>"), which names binding-layer types and runs user code (a
// repr can be slow or raise). The toolkit's functions answer instead as the interpreter
// does:
//
//  - A call that does not bind to the function's parameters (the ones its text signature
//    shows) raises the TypeError that Python raises for a Python function with that
//    signature, text for text: missing, surplus or repeated arguments, unknown keywords,
//    positional-only parameters given by keyword. The binding follows CPython's own, step
//    by step.
//  - An argument of a kind that the C++ parameter cannot take raises a TypeError naming
//    the function and the parameter, as the interpreter's built-in functions word it
//    ("f() argument 'x' must be dict, not int").
//
// pybind11 takes a call only when it binds, so for the functions whose checks are known,
// pybind11 is told to refuse quietly and the reason is found afterwards, at no cost to the
// calls it takes. A method's receiver is checked before the call (see `receiver_fits`).
//
// `CallChecks` tell, per C++ parameter, whether a value converts; the class builder and
// `def_function` make them from the C++ function's own parameter and result types.
// `CallRules` are a function's parameters in the form the binding needs.
//
// pybind11 internals: function_record, make_caster, loader_life_support, type_caster_generic,
// intrinsic_t, generate_type_signature, function_signature_t.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace support {

namespace py = pybind11;

// What the first parameter of a bound C++ function receives.
enum class Receiver {
    none,      // a module function or static method: every parameter is the caller's
    instance,  // an instance method: `self`
    cls,       // a class method: `cls`
};

// How one C++ parameter takes its argument. `accepts` is null for parameters that take any
// object (`py::object`, `*args`, `**kwargs`); otherwise it tells whether `value` converts
// (with pybind11's own caster for the type) and `expected` names the Python type it wants.
struct ArgumentCheck {
    bool (*accepts)(py::handle value, bool convert) = nullptr;
    std::string (*expected)() = nullptr;
};

namespace argument_detail {

template <typename Arg>
bool accepts(py::handle value, bool convert) {
    using Caster = py::detail::make_caster<Arg>;
    try {
        py::detail::loader_life_support guard{};
        Caster caster;
        if (!caster.load(value, convert)) return false;
        // A bound class loads None as a null pointer, which only a pointer parameter takes.
        if constexpr (std::is_base_of_v<py::detail::type_caster_generic, Caster> &&
                      !std::is_pointer_v<std::remove_reference_t<Arg>>)
            return !value.is_none();
        return true;
    } catch (py::error_already_set&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

template <typename Arg>
std::string expected() {
    using T = py::detail::intrinsic_t<Arg>;
    if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_integral_v<T>)
        return "int";
    else if constexpr (std::is_floating_point_v<T>)
        return "float";
    else
        return py::detail::generate_type_signature<T>();
}

template <typename Arg>
ArgumentCheck check_for() {
    using T = py::detail::intrinsic_t<Arg>;
    if constexpr (std::is_same_v<T, py::object> || std::is_same_v<T, py::handle> ||
                  std::is_same_v<T, py::args> || std::is_same_v<T, py::kwargs>)
        return {};
    else
        return {&accepts<Arg>, &expected<Arg>};
}

}  // namespace argument_detail

// What a C++ function takes and gives, for telling the arguments of a call it could not
// take: the checks of its parameters, in order, and whether its result may be any object
// (NotImplemented included).
struct CallChecks {
    std::vector<ArgumentCheck> params;
    bool returns_any = true;

    template <typename R, typename... Args>
    static CallChecks of(R (*)(Args...)) {
        using Result = py::detail::intrinsic_t<R>;
        return {{argument_detail::check_for<Args>()...},
                std::is_same_v<Result, py::object> || std::is_same_v<Result, py::handle>};
    }
};

// The checks of `F` (a function pointer or a lambda).
template <typename F>
CallChecks call_checks() {
    using Signature = py::detail::function_signature_t<std::remove_cvref_t<F>>;
    return CallChecks::of(static_cast<Signature*>(nullptr));
}

// `inspect.Parameter`'s kinds, in its order.
enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Parameter {
    std::string name;
    Kind kind;
    py::handle default_value;  // null: no default
};

// The parameters of a pybind11 binding in call order, as pybind11 matches a call's
// arguments to them: the leading positional ones, then `*args`, then the keyword-only ones,
// then `**kwargs`. Parameters without an argument record (a binding without `py::arg`s) can
// only be given by position.
std::vector<Parameter> parameters_of(const py::detail::function_record& rec, Receiver receiver);

// A function's parameters as a call binds to them.
class CallRules {
public:
    CallRules(const std::vector<Parameter>& params, const py::detail::function_record& rec);

    // Whether a call with `nargs` positional arguments and the keywords `kwnames` (a tuple
    // of texts, or null) binds. The common call, by position and within bounds, is decided
    // at once.
    bool binds(std::size_t nargs, PyObject* kwnames) const {
        if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)
            return nargs >= required_prefix_ && (var_positional_ || nargs <= positional_) &&
                   !keyword_only_required_;
        return binding_error(nargs, kwnames, "").empty();
    }

    // The interpreter's text for a call that does not bind, naming the function `qualname`;
    // empty for a call that binds.
    std::string binding_error(std::size_t nargs, PyObject* kwnames, const std::string& qualname) const;

    // The text for the first argument of a call (that binds) which its C++ parameter cannot
    // take, checked in parameter order as pybind11 converts them; empty when every argument
    // converts.
    std::string conversion_error(PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                                 const CallChecks& checks, const std::string& qualname) const;

    // The name of the parameter that receives the first argument when it is given by keyword,
    // or null (no parameters, or the first one is positional-only).
    PyObject* first_keyword() const {
        return !slots_.empty() && positional_only_ == 0 && positional_ > 0 ? slots_[0].name.ptr() : nullptr;
    }

private:
    // A named parameter, in Python's order: the positional ones, then the keyword-only ones.
    struct Slot {
        py::object name;      // interned
        py::handle fallback;  // the default, or null
        bool takes_none;      // pybind11 passes None on to it
        bool convert;         // pybind11 converts its argument
        std::size_t check;    // the C++ parameter (the index of its ArgumentCheck)
    };

    std::ptrdiff_t slot_of(PyObject* keyword) const;
    PyObject* value_of(std::size_t slot, PyObject* const* args, std::size_t nargs, PyObject* kwnames) const;

    std::vector<Slot> slots_;
    std::size_t positional_ = 0;       // positional-only and positional-or-keyword parameters
    std::size_t positional_only_ = 0;  // of which positional-only
    std::size_t positional_defaults_ = 0;
    bool var_positional_ = false;
    bool var_keyword_ = false;
    std::size_t required_prefix_ = 0;  // fewer positional arguments leave one without a value
    bool keyword_only_required_ = false;
};

// Whether `receiver` fits a method of `owner` named `name`: an instance of `owner` for an
// instance method, `owner` or a subclass of it for a class method. When it does not, the
// TypeError that a built-in type's method descriptor raises is set.
bool receiver_fits(Receiver kind, PyObject* receiver, PyTypeObject* owner, const char* name);

}  // namespace support

// The class builder: real Python types whose methods are C++ functions.
//
// Users subclass the library's classes, pickle them by module path and class name and
// restore them without running a constructor, so the classes are ordinary Python types
// created by their metaclass (`type`, `abc.ABCMeta`, SQLAlchemy's declarative metaclass).
// The builder collects the class's whole namespace first and then creates the class the way
// a `class` statement does, so the metaclass sees every entry (`__tablename__`, columns,
// `TYPE`, abstract methods) and `__set_name__` runs for each of them. Its methods are the
// toolkit's functions of a class (see `class_function`): each is named `Class.name` as in a
// Python class, and bad arguments and a receiver of another class fail in the interpreter's
// words.
//
//     support::ClassBuilder(m, "Store", "A pipeline's key/value store.")
//         .method("get", &store_get, py::arg("key"), support::none_arg("default"), "Help text.")
//         .property("pipeline", &store_pipeline, "Help text.")
//         .build();
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/lazy.hpp"
#include "support/signatures.hpp"

namespace support {

namespace py = pybind11;

// A keyword parameter that defaults to None.
inline py::arg_v none_arg(const char* name) { return py::arg(name) = py::none(); }

// A constructor's parameters, each written once: its name, its default when it has one, and
// the type it declares. `ClassBuilder::init` makes the binding's parameter list and the
// constructor's declared types from them, so a help text never repeats the signature:
//
//     .init(support::constructor(&loader_init, param("data"),
//                                param("bias_params", py::none()).typed(bias_params_class),
//                                param("random_seed", 2)),
//           "Help text.")
//
// A declared type is shown by `inspect.signature` and `help()` of the class and of its
// `__init__`; nothing checks it.
struct RequiredParam {
    const char* name;
    py::object type{};  // null: none declared

    py::arg arg() const { return py::arg(name); }
    RequiredParam typed(py::object declared) const { return {name, std::move(declared)}; }
};

struct DefaultedParam {
    const char* name;
    py::object value;
    py::object type{};  // null: none declared

    py::arg_v arg() const { return py::arg(name) = value; }
    DefaultedParam typed(py::object declared) const { return {name, value, std::move(declared)}; }
};

// A required parameter.
inline RequiredParam param(const char* name) { return {name}; }

// A parameter with the default None.
inline DefaultedParam none_param(const char* name) { return {name, py::none()}; }

// A parameter with a default: the object `value` (a C++ value is converted once, here).
template <typename T>
DefaultedParam param(const char* name, T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return {name, py::reinterpret_borrow<py::object>(value)};
    else
        return {name, py::cast(std::forward<T>(value))};
}

// A constructor body `function` (it receives the instance, then one argument per parameter,
// in order) and its parameters.
template <typename F, typename... Params>
struct Constructor {
    F function;
    std::tuple<Params...> params;
};

template <typename F, typename... Params>
Constructor<std::decay_t<F>, Params...> constructor(F&& function, Params... params) {
    return {std::forward<F>(function), {std::move(params)...}};
}

// pybind11 takes a function named `__init__` or `__setstate__` for the constructor of one of
// its own classes; the library's classes are plain Python types, so those two are created
// under another name and stored under their own.
const char* function_name(const char* name);

class ClassBuilder {
public:
    // The class `name` of `module` (which gives `__module__`); `doc` is its help text.
    ClassBuilder(py::handle module, const char* name, const char* doc = nullptr);

    // The class's name and its module.
    const std::string& name() const { return name_; }
    py::handle module() const { return module_; }

    // A base class, in the order given (none: `object`).
    ClassBuilder& base(py::handle cls);

    // The metaclass; by default the one a `class` statement would choose from the bases.
    ClassBuilder& metaclass(py::handle meta);

    // `abc.ABCMeta` as the metaclass.
    ClassBuilder& abstract_base();

    // A namespace entry: a class attribute, a column object, `__tablename__`, ...
    ClassBuilder& entry(const char* name, py::object value);

    // Members that several classes share, added here in the chain by `group(builder)`, in the
    // group's own order.
    template <typename Group>
    ClassBuilder& apply(Group&& group) {
        std::forward<Group>(group)(*this);
        return *this;
    }

    // An instance method: `f` receives the instance first; annotate only the parameters after it.
    template <typename F, typename... Extra>
    ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
        return entry(
            name, function(name, Receiver::instance, py::is_method(scope()), std::forward<F>(f), extra...));
    }

    // A static method.
    template <typename F, typename... Extra>
    ClassBuilder& static_method(const char* name, F&& f, const Extra&... extra) {
        return entry(name, lazy_attr<"builtins", "staticmethod">()(function(
                               name, Receiver::none, py::scope(scope()), std::forward<F>(f), extra...)));
    }

    // A class method: `f` receives the class first; annotate only the parameters after it.
    template <typename F, typename... Extra>
    ClassBuilder& class_method(const char* name, F&& f, const Extra&... extra) {
        return entry(name, lazy_attr<"builtins", "classmethod">()(function(
                               name, Receiver::cls, py::is_method(scope()), std::forward<F>(f), extra...)));
    }

    // An abstract method whose body is `f` (what `super().name(...)` runs); `f` receives the
    // instance first. Marked as `abc.abstractmethod` marks a Python function.
    template <typename F, typename... Extra>
    ClassBuilder& abstract(const char* name, F&& f, const Extra&... extra) {
        return entry(name,
                     lazy_attr<"abc", "abstractmethod">()(function(
                         name, Receiver::instance, py::is_method(scope()), std::forward<F>(f), extra...)));
    }

    // The constructor `__init__`, with its parameters and help text `doc` (none: no text).
    // Every constructor is declared this way.
    template <typename F, typename... Params>
    ClassBuilder& init(Constructor<F, Params...> made, const char* doc = nullptr) {
        std::apply(
            [&](const auto&... params) {
                py::object init = doc ? function("__init__", Receiver::instance, py::is_method(scope()),
                                                 std::move(made.function), params.arg()..., doc)
                                      : function("__init__", Receiver::instance, py::is_method(scope()),
                                                 std::move(made.function), params.arg()...);
                (declare_type(init, params.name, params.type), ...);
                entry("__init__", std::move(init));
            },
            made.params);
        return *this;
    }

    // A read-only property; the getter receives the instance.
    template <typename Get>
    ClassBuilder& property(const char* name, Get&& get, const char* doc = nullptr) {
        return entry(name, make_property(accessor(name, std::forward<Get>(get)), py::none(), doc));
    }

    // A property with a setter; both receive the instance first.
    template <typename Get, typename Set>
    ClassBuilder& property(const char* name, Get&& get, Set&& set, const char* doc = nullptr) {
        return entry(name, make_property(accessor(name, std::forward<Get>(get)),
                                         accessor(name, std::forward<Set>(set)), doc));
    }

    // A `functools.cached_property`: `get` (which receives the instance) runs on the first
    // read, and its result is kept in the instance dictionary.
    template <typename Get>
    ClassBuilder& cached_property(const char* name, Get&& get, const char* doc) {
        return entry(
            name, lazy_attr<"functools", "cached_property">()(accessor(name, std::forward<Get>(get), doc)));
    }

    // Create the class with its metaclass and bind it on the module under its name.
    py::object build();

private:
    py::handle scope() const { return module_; }
    static void declare_type(const py::object& init, const char* name, const py::object& type) {
        if (type) declare_types(init, {{name, type}});
    }
    static py::object make_property(py::object get, py::object set, const char* doc);

    // A function of this class (see `class_function`), which becomes the class's own when
    // the class is made.
    template <typename F, typename Where, typename... Extra>
    py::object function(const char* name, Receiver receiver, const Where& where, F&& f,
                        const Extra&... extra) {
        CallChecks checks = call_checks<F>();
        py::object func = class_function(
            name, py::cpp_function(std::forward<F>(f), py::name(function_name(name)), where, extra...),
            receiver, std::move(checks));
        functions_.push_back(func);
        return func;
    }

    template <typename F, typename... Extra>
    py::object accessor(const char* name, F&& f, const Extra&... extra) {
        return function(name, Receiver::instance, py::is_method(scope()), std::forward<F>(f), extra...);
    }

    py::object module_;
    std::string name_;
    py::object doc_;
    std::vector<py::object> bases_;
    py::object metaclass_;
    std::vector<std::pair<std::string, py::object>> entries_;
    std::vector<py::object> functions_;
};

// `enum.Enum(name, members)` in `module`, each member with its value.
py::object define_enum(py::handle module, const char* name,
                       std::initializer_list<std::pair<const char*, py::object>> members,
                       const char* doc = nullptr);

// `collections.namedtuple(name, fields)` in `module`.
py::object define_namedtuple(py::handle module, const char* name, std::initializer_list<const char*> fields,
                             const char* doc = nullptr);

// A module-level function: it keeps its `__name__` and `__qualname__`, carries `doc` as its
// whole help text under a signature that `inspect` and `help()` read, and pickles by
// reference.
template <typename F, typename... Extra>
py::object def_function(py::module_& mod, const char* name, F&& f, const Extra&... extra) {
    CallChecks checks = call_checks<F>();
    py::object func =
        with_signature(name, py::cpp_function(std::forward<F>(f), py::name(name), py::scope(mod), extra...),
                       Receiver::none, std::move(checks));
    mod.attr(name) = func;
    return func;
}

// Register the toolkit's own helper types; called once from the root module's init.
void init_support(py::module_& root);

}  // namespace support

// The per-pipeline key/value store.
//
// Steps and pipelines read and write entries as attributes. The three fields live in the
// instance `__dict__`, so the ordinary attribute lookup answers them (and the methods)
// before `__getattr__` is ever asked; `__getattr__` only resolves the alias, the own
// entries and the parent chain.
#include "zorv_core/store.hpp"

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv {

namespace {

constexpr const char* kEntries = "_db";
constexpr const char* kParent = "_parent_store";
constexpr const char* kAlias = "_pipeline_name";
// The stores that pickle or copy restored, held weakly and outside their instance
// dictionaries, which hold what is pickled.
constexpr const char* kRestored = "_restored_stores";

// The instance dictionary, without going through the store's own attribute hooks.
py::dict fields(const py::handle& self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(dict);
}

void check_name(const py::handle& name) {
    if (!py::isinstance<py::str>(name))
        throw py::type_error("attribute name must be string, not '" +
                             py::str(py::type::handle_of(name).attr("__name__")).cast<std::string>() + "'");
}

[[noreturn]] void missing(const py::handle& name) {
    PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw py::error_already_set();
}

// An entry that a store chain with a restored store in it does not hold: the reason, and
// what to do instead. The entries pickle leaves out are read from the module at each call.
[[noreturn]] void missing_after_pickle(const py::handle& name) {
    const std::string entry = support::repr_text(name);
    const py::object left_out = require("store").attr("NO_PICKLE_ITEMS");
    if (left_out.contains(name))
        support::raise(
            PyExc_AttributeError,
            "The store holds no " + entry +
                ": its pipeline went through pickle (or a copy), which keeps settings and results "
                "but no data sets, models or loaders, so a pipeline sent to another process (a "
                "spawn, forkserver or joblib worker) or restored from the database cannot work on "
                "its data. Send the table, or the loader's data set and encoded bias parameters "
                "(loader.initial_dataset and loader.bias_params, as dataset= and bias_params=), and "
                "build and run the pipelines where they are used; send back their results");
    support::raise(PyExc_AttributeError,
                   "The store holds no " + entry +
                       ": its pipeline went through pickle (or a copy) and holds only what it held "
                       "then (a pipeline restored from the database is the pipeline as it was built, "
                       "before any run, so it holds no results of a run). Read results from the "
                       "pipeline that ran");
}

[[noreturn]] void not_found(const py::handle& name, bool restored) {
    if (restored) missing_after_pickle(name);
    missing(name);
}

void store_init(py::object self, py::object parent_store) {
    py::dict own = fields(self);
    own[kEntries] = py::dict();
    own[kParent] = parent_store;
    own[kAlias] = py::none();
}

void store_set_pipeline(py::object self, py::object pipeline) {
    py::object alias = pipeline.attr("name").attr("lower")();
    fields(self)[kAlias] = alias;
}

// The own entries. A store restored from a crafted persisted form may hold something else
// there; that is a type error, not an internal one.
py::dict entries_of(const py::dict& own) {
    py::object entries = own[kEntries];
    if (!PyDict_Check(entries.ptr()))
        throw py::type_error(std::string("a store's entries must be a dict, not '") +
                             Py_TYPE(entries.ptr())->tp_name + "'");
    return py::reinterpret_borrow<py::dict>(entries);
}

// Whether reads of `store` resolve as a Store's do: the object's own members first, then
// this module's `__getattr__`. A subclass that changes either is read through its own hooks.
bool reads_as_store(const py::handle& store) {
    const py::object& store_getattr_hook =
        package_lazy([] { return module_attr("store", "Store").attr("__getattr__"); });
    const py::object& generic =
        support::lazy([] { return py::module_::import("builtins").attr("object").attr("__getattribute__"); });
    const py::handle type = py::type::handle_of(store);
    return py::object(type.attr("__getattr__")).is(store_getattr_hook) &&
           py::object(type.attr("__getattribute__")).is(generic);
}

// Steps 2 and 3 of a read on one store: its alias, then its own entries.
std::optional<py::object> own_value(const py::handle& store, const py::dict& own, const py::handle& name) {
    py::object alias = own.contains(kAlias) ? py::object(own[kAlias]) : py::object(py::none());
    if (!alias.is_none() && support::compare(name, alias, Py_EQ))
        return py::reinterpret_borrow<py::object>(store);
    PyObject* found = PyDict_GetItemWithError(entries_of(own).ptr(), name.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
}

// The object's own members (the ordinary lookup without `__getattr__`), if `name` is one.
std::optional<py::object> own_member(const py::handle& store, const py::handle& name) {
    PyObject* value = PyObject_GenericGetAttr(store.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// Reached only for names the store object does not answer itself. A store that is still
// being built by pickle or copy has no fields yet: it answers nothing, and must not ask
// itself for its fields through this same hook.
//
// The parent chain is walked in a loop, not by recursion, so that a long chain cannot
// exhaust the C stack; a chain that leads back into itself (only a crafted persisted form
// makes one) ends the walk as if it had ended there.
py::object store_getattr(py::object self, py::object name) {
    check_name(name);
    py::object store = self;
    // Brent's cycle detection: `mark` is a store met earlier, moved ahead at powers of two.
    py::object mark = self;
    std::size_t power = 1, steps = 0;
    while (true) {
        py::dict own = fields(store);
        if (!own.contains(kEntries)) missing(name);
        if (auto value = own_value(store, own, name)) return *value;
        py::object parent = own.contains(kParent) ? py::object(own[kParent]) : py::object(py::none());
        if (parent.is_none()) not_found(name, went_through_pickle(self));
        if (!reads_as_store(parent)) return py::getattr(parent, name);
        if (auto member = own_member(parent, name)) return *member;
        if (parent.is(mark)) not_found(name, went_through_pickle(self));
        if (++steps == power) {
            mark = parent;
            power *= 2;
            steps = 0;
        }
        store = std::move(parent);
    }
}

void store_setattr(py::object self, py::object name, py::object value) {
    check_name(name);
    py::dict own = fields(self);
    if (support::compare(name, py::str(kAlias), Py_EQ)) {
        own[kAlias] = value;
        return;
    }
    entries_of(own)[name] = value;
}

void store_delattr(py::object self, py::object name) {
    check_name(name);
    if (PyDict_DelItem(entries_of(fields(self)).ptr(), name.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        missing(name);
    }
}

py::object store_get(py::object self, py::object name, py::object default_value) {
    return support::lookup(self, name).value_or(default_value);
}

void store_set_default(py::object self, py::object field, py::object default_value) {
    if (!support::lookup(self, field)) py::setattr(self, field, default_value);
}

py::dict store_getstate(py::object self) {
    py::dict own = fields(self);
    // Read at every call, so the set can be changed at run time.
    const py::object module = require("store");
    py::object left_out = module.attr("NO_PICKLE_ITEMS");
    py::dict kept;
    for (const auto& [key, value] : support::dict_items(entries_of(own)))
        if (!left_out.contains(key)) kept[key] = value;
    py::dict state;
    state[kEntries] = kept;
    state[kAlias] = own[kAlias];
    state[kParent] = own[kParent];
    return state;
}

void store_setstate(py::object self, py::dict state) {
    py::dict own = fields(self);
    for (const auto& [key, value] : support::dict_items(state)) own[key] = value;
    require("store").attr(kRestored).attr("add")(self);
}

}  // namespace

bool went_through_pickle(const py::object& store) {
    const py::object restored = require("store").attr(kRestored);
    // The parent chain, bounded for one that leads back into itself.
    py::object at = store;
    for (std::size_t depth = 0; depth < 10000 && !at.is_none(); ++depth) {
        if (!py::isinstance(at, module_attr("store", "Store"))) return false;
        if (restored.contains(at)) return true;
        const py::dict own = fields(at);
        if (!own.contains(kParent)) return false;
        at = own[kParent];
    }
    return false;
}

py::object new_store(py::object parent_store) {
    const py::object store_class = module_attr("store", "Store");
    return store_class(parent_store);
}

void init_store(py::module_& m) {
    support::ClassBuilder cls(
        m, "Store",
        "A pipeline's key/value store, read and written as attributes.\n"
        "\n"
        "A read looks at the store's own entries and then, up the chain, at its parent\n"
        "store's; writes, deletes and set_default change only the store's own entries. The\n"
        "owning pipeline's lower-cased name reads as the store itself. Pickling leaves out\n"
        "the entries named in NO_PICKLE_ITEMS; a read of an entry that a store restored by\n"
        "pickle or copy (or one reading through to it) lacks raises an AttributeError that\n"
        "says so.");

    cls.init(support::constructor(&store_init, support::none_param("parent_store")));
    cls.method("set_pipeline", &store_set_pipeline, py::arg("pipeline"),
               "Name the store after `pipeline`: its lower-cased name now reads as this store.");
    cls.method("__getattr__", &store_getattr, py::arg("name"));
    cls.method("__setattr__", &store_setattr, py::arg("name"), py::arg("value"));
    cls.method("__delattr__", &store_delattr, py::arg("name"));
    cls.method("get", &store_get, py::arg("name"), py::arg("default"),
               "The value `name` reads as, or `default` when it reads as nothing.");
    cls.method("set_default", &store_set_default, py::arg("field"), py::arg("default_value"),
               "Make `default_value` this store's own entry `field`, unless `field` already\n"
               "reads as something here or anywhere up the parent chain.");
    cls.method("__getstate__", &store_getstate);
    cls.method("__setstate__", &store_setstate, py::arg("state"));
    cls.build();

    py::set left_out;
    for (const char* name : keys::kNoPickleItems) left_out.add(py::str(name));
    m.attr("NO_PICKLE_ITEMS") = left_out;
    m.attr(kRestored) = support::lazy_attr<"weakref", "WeakSet">()();
}

}  // namespace zorv

// Two walks over what the stored form's pickler reaches.
//
// The rows a step holds are left out at any depth the pickler goes: inside the lists, tuples
// and dicts it holds, in the instance dictionaries and slots of the objects held there, and in
// the items of list and dict subclasses. A value that holds no rows stays itself (the pickler
// then stores it as it stores any object); a container that holds some becomes a copy of the
// same type without them, and any other object a stand-in that pickles as the object does,
// with its state so changed. Dictionary keys and set members are kept as they are: an array
// is not hashable. A held object that keeps its state in a form of its own or restores it by a
// method of its own (`__setstate__`, which may need all of it), or that the pickler treats in
// a way of its own (a data set, a model, an estimator, another step, a pipeline or a store), is
// not gone into. Tree nodes are gone into: their own method (decisiontree_stored.cpp) restores
// a node whose rows were left out, as long as a subclass does not replace it.
//
// When a pipeline cannot be pickled, the other walk finds where it holds the object that
// refuses, for the error the user sees.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/recursion.hpp"
#include "support/types.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipeline_stored.hpp"
#include "zorv_core/require.hpp"

namespace zorv::stored {

namespace {

py::object borrowed(const py::handle& value) { return py::reinterpret_borrow<py::object>(value); }

const py::object& stand_in_class() {
    return package_lazy([] { return module_attr("pipeline", "_RowsLeftOut"); });
}

bool is_rows(const py::handle& value) {
    return py::isinstance(value, support::lazy_attr<"numpy", "ndarray">()) ||
           py::isinstance(value, support::lazy_attr<"pandas", "DataFrame">()) ||
           py::isinstance(value, support::lazy_attr<"pandas", "Series">());
}

// Values the pickler stores by themselves, with nothing in them to go into.
bool is_atom(const py::handle& value) {
    PyObject* v = value.ptr();
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyComplex_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) ||
           PyByteArray_CheckExact(v) || PyType_Check(v) || PyFunction_Check(v) || PyCFunction_Check(v) ||
           PyMethod_Check(v) || PyModule_Check(v);
}

// Objects that the pickler treats in a way of its own wherever they are met, or pickles by a
// reducer of the `copyreg` table: kept as they are. The table is the dict the pickler itself
// took from `copyreg` when it was imported (`copyreg.pickle` adds to it in place), so it is
// kept as the pickler keeps it.
bool kept_whole(const py::handle& value) {
    if (PyDict_Contains(support::lazy_attr<"copyreg", "dispatch_table">().ptr(),
                        reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))) == 1)
        return true;
    if (type_has(value, name_of<"predict">()) ||
        (type_has(value, name_of<"get_params">()) && type_has(value, name_of<"fit">())))
        return true;
    for (const py::object* cls : {&package_lazy([] { return module_attr("dataset", "Dataset"); }),
                                  &package_lazy([] { return module_attr("model", "Model"); }),
                                  &package_lazy([] { return module_attr("pipeline", "Step"); }),
                                  &package_lazy([] { return module_attr("pipeline", "Pipeline"); }),
                                  &package_lazy([] { return module_attr("store", "Store"); })})
        if (py::isinstance(value, *cls)) return true;
    return false;
}

// Whether the object's class restores its state by the tree nodes' own `__setstate__`, which
// takes a state whose rows were left out.
bool restores_without_rows(const py::handle& value) {
    const py::object& tree = package_lazy([] { return module_attr("decisiontree", "BaseDecisionTree"); });
    PyObject* own =
        support::class_lookup(reinterpret_cast<PyTypeObject*>(tree.ptr()), name_of<"__setstate__">().ptr());
    return own != nullptr &&
           support::class_lookup(Py_TYPE(value.ptr()), name_of<"__setstate__">().ptr()) == own;
}

// An object's reduce value, or nothing when it gives none the walk can read (the pickler will
// then say what is wrong with it).
std::optional<py::tuple> reduce_value(const py::handle& obj) {
    try {
        py::object reduced = obj.attr("__reduce_ex__")(protocol());
        if (!PyTuple_Check(reduced.ptr())) return std::nullopt;
        return py::reinterpret_borrow<py::tuple>(reduced);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// An instance state the walk can go into: an instance dictionary, or the pair (dictionary or
// None, slots dictionary) of an object with slots.
bool is_plain_state(const py::handle& state) {
    if (PyDict_CheckExact(state.ptr())) return true;
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2) return false;
    const auto pair = py::reinterpret_borrow<py::tuple>(state);
    return (pair[0].is_none() || PyDict_CheckExact(pair[0].ptr())) && PyDict_CheckExact(pair[1].ptr());
}

// One step's walk. Each mutable container and object is walked once (a value met again,
// through a cycle or from two places, takes what it became the first time).
class RowsWalk {
public:
    // `value` without rows: itself when it holds none.
    py::object value(const py::handle& value) {
        if (is_atom(value)) return borrowed(value);
        if (is_rows(value)) return py::none();
        if (kept_whole(value)) return borrowed(value);
        const support::RecursionGuard level(" while pickling an object");
        if (PyTuple_CheckExact(value.ptr())) return tuple(value);
        if (PyFrozenSet_CheckExact(value.ptr()) || PySet_CheckExact(value.ptr())) return borrowed(value);
        if (auto found = done_.find(value.ptr()); found != done_.end()) return met_again(found->second);
        done_.emplace(value.ptr(), Walked{borrowed(value), {}, {}});
        py::object result = PyList_CheckExact(value.ptr())   ? list(value)
                            : PyDict_CheckExact(value.ptr()) ? dict(value)
                                                             : object(value);
        done_.at(value.ptr()).result = result;
        return result;
    }

    // The reduce value `reduced` of an object with the rows its state and items hold left
    // out (it replaces `reduced`, whose item iterators it has used up), and whether it left
    // any out. The state is gone into only when `own_state` is false (it is set on the
    // restored object as it is, not by a method of its own).
    std::pair<py::tuple, bool> without_rows(const py::tuple& reduced, bool own_state = false) {
        const std::size_t size = reduced.size();
        if (size < 3) return {reduced, false};
        std::vector<py::object> parts = support::list_items(reduced);
        bool changed = false;
        if (!own_state && (size < 6 || parts[5].is_none()) && is_plain_state(parts[2]))
            changed |= plain_state(parts[2]);
        if (size > 3 && !parts[3].is_none()) changed |= items(parts[3], false);
        if (size > 4 && !parts[4].is_none()) changed |= items(parts[4], true);
        py::tuple rebuilt(size);
        for (std::size_t i = 0; i < size; ++i) rebuilt[i] = parts[i];
        return {rebuilt, changed};
    }

private:
    struct Walked {
        py::object original;  // held, so that its address names it until the walk ends
        py::object result;    // what it became; empty while it is walked
        py::object early;     // what a reference back to it took while it was walked (a cycle)
    };

    // A container or object met again: what it became, or, while it is still being walked
    // (a cycle), the new object it will become, made now and filled when its walk ends.
    py::object met_again(Walked& walked) {
        if (walked.result) return walked.result;
        if (!walked.early) {
            PyObject* v = walked.original.ptr();
            walked.early = PyList_CheckExact(v)   ? py::object(py::list())
                           : PyDict_CheckExact(v) ? py::object(py::dict())
                                                  : stand_in_class()();
        }
        return walked.early;
    }

    py::object early_of(const py::handle& value) { return done_.at(value.ptr()).early; }

    py::object tuple(const py::handle& value) {
        std::vector<py::object> items = support::list_items(value);
        bool changed = false;
        for (py::object& item : items) changed |= walk_into(item);
        if (!changed) return borrowed(value);
        py::tuple rebuilt(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) rebuilt[i] = items[i];
        return rebuilt;
    }

    py::object list(const py::handle& value) {
        std::vector<py::object> items = support::list_items(value);
        bool changed = false;
        for (py::object& item : items) changed |= walk_into(item);
        py::object early = early_of(value);
        if (!changed && !early) return borrowed(value);
        py::list rebuilt = early ? py::reinterpret_borrow<py::list>(early) : py::list();
        for (const py::object& item : items) rebuilt.append(item);
        return rebuilt;
    }

    py::object dict(const py::handle& value) {
        support::Items items = support::dict_items(value);
        bool changed = false;
        for (auto& item : items) changed |= walk_into(item.second);
        py::object early = early_of(value);
        if (!changed && !early) return borrowed(value);
        py::dict rebuilt = early ? py::reinterpret_borrow<py::dict>(early) : py::dict();
        for (const auto& [key, item] : items) rebuilt[key] = item;
        return rebuilt;
    }

    py::object object(const py::handle& value) {
        const std::optional<py::tuple> reduced = reduce_value(value);
        if (!reduced) return borrowed(value);
        // A held object that sets its state itself may need all of it to be restored.
        const bool own_state = type_has(value, name_of<"__setstate__">()) && !restores_without_rows(value);
        const auto [walked, changed] = without_rows(*reduced, own_state);
        py::object early = early_of(value);
        if (!changed && !early) return borrowed(value);
        py::object stand_in = early ? early : stand_in_class()();
        stand_in.attr("reduced") = for_stand_in(walked);
        return stand_in;
    }

    // The pickler checks that the class a reduce value names for `copyreg.__newobj__` (or
    // `__newobj_ex__`) is the class of the object it pickles, which a stand-in's is not: the
    // stand-in calls the same function through a partial, which restores the same object.
    static py::tuple for_stand_in(const py::tuple& reduced) {
        const py::object& newobj = support::lazy_attr<"copyreg", "__newobj__">();
        const py::object& newobj_ex = support::lazy_attr<"copyreg", "__newobj_ex__">();
        const py::object function = reduced[0];
        if (!function.is(newobj) && !function.is(newobj_ex)) return reduced;
        const py::object& via_newobj = support::lazy([] {
            return py::object(
                support::lazy_attr<"functools", "partial">()(support::lazy_attr<"copyreg", "__newobj__">()));
        });
        const py::object& via_newobj_ex = support::lazy([] {
            return py::object(support::lazy_attr<"functools", "partial">()(
                support::lazy_attr<"copyreg", "__newobj_ex__">()));
        });
        std::vector<py::object> parts = support::list_items(reduced);
        parts[0] = function.is(newobj) ? via_newobj : via_newobj_ex;
        py::tuple rebuilt(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) rebuilt[i] = parts[i];
        return rebuilt;
    }

    // Replace `item` by what it becomes; whether that is another object.
    bool walk_into(py::object& item) {
        py::object walked = value(item);
        const bool changed = !walked.is(item);
        item = std::move(walked);
        return changed;
    }

    bool walk_dict_values(py::object& dict) {
        support::Items items = support::dict_items(dict);
        bool changed = false;
        for (auto& item : items) changed |= walk_into(item.second);
        if (!changed) return false;
        py::dict rebuilt;
        for (const auto& [key, item] : items) rebuilt[key] = item;
        dict = std::move(rebuilt);
        return true;
    }

    bool plain_state(py::object& state) {
        if (PyDict_CheckExact(state.ptr())) return walk_dict_values(state);
        std::vector<py::object> pair = support::list_items(state);
        bool changed = !pair[0].is_none() && walk_dict_values(pair[0]);
        changed |= walk_dict_values(pair[1]);
        if (changed) state = py::make_tuple(pair[0], pair[1]);
        return changed;
    }

    // The items of a list subclass (`pairs` false) or the (key, value) items of a dict
    // subclass, as the reduce value's iterator gives them: consumed here, and given back as a
    // new iterator.
    bool items(py::object& iterator, bool pairs) {
        py::list taken;
        for (py::handle item : iterator) taken.append(item);
        std::vector<py::object> entries = support::list_items(taken);
        bool changed = false;
        for (py::object& entry : entries) {
            if (!pairs) {
                changed |= walk_into(entry);
                continue;
            }
            std::vector<py::object> pair = support::unpack(entry, 2);
            if (walk_into(pair[1])) {
                changed = true;
                entry = py::make_tuple(pair[0], pair[1]);
            }
        }
        py::list given;
        for (const py::object& entry : entries) given.append(entry);
        iterator = given.attr("__iter__")();
        return changed;
    }

    std::unordered_map<PyObject*, Walked> done_;
};

// A part of an object that the pickler goes on to, and how Python code reaches it from that
// object (`.name`, `[2]`, `['key']`).
struct Part {
    std::string access;
    py::object value;
};

std::string key_access(const py::handle& key) { return "[" + support::repr_text(key) + "]"; }

void add_attributes(std::vector<Part>& parts, const py::handle& dict) {
    for (auto& [name, value] : support::dict_items(dict))
        parts.push_back(
            {PyUnicode_Check(name.ptr()) ? "." + support::str_text(name) : key_access(name), value});
}

// The parts of `obj` the stored form's pickler (`pickler`, whose hook is asked first) goes on
// to: the items of a container, the attributes and items of any other object.
std::vector<Part> parts_of(const py::object& pickler, const py::handle& obj) {
    std::vector<Part> parts;
    if (PyDict_CheckExact(obj.ptr())) {
        for (auto& [key, value] : support::dict_items(obj)) parts.push_back({key_access(key), value});
        return parts;
    }
    if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
        for (py::object& item : support::list_items(obj))
            parts.push_back({"[" + std::to_string(parts.size()) + "]", std::move(item)});
        return parts;
    }
    if (is_atom(obj)) return parts;
    py::object reduced = pickler.attr("reducer_override")(obj);
    if (reduced.is(py::handle(Py_NotImplemented))) {
        auto own = reduce_value(obj);
        if (!own) return parts;
        reduced = *own;
    }
    if (!PyTuple_Check(reduced.ptr())) return parts;
    const std::vector<py::object> reduce = support::list_items(reduced);
    if (reduce.size() > 2 && is_plain_state(reduce[2])) {
        if (PyDict_CheckExact(reduce[2].ptr())) {
            add_attributes(parts, reduce[2]);
        } else {
            for (py::object& dict : support::list_items(reduce[2]))
                if (!dict.is_none()) add_attributes(parts, dict);
        }
    }
    std::size_t position = 0;
    if (reduce.size() > 3 && !reduce[3].is_none())
        for (py::handle item : reduce[3])
            parts.push_back({"[" + std::to_string(position++) + "]", borrowed(item)});
    if (reduce.size() > 4 && !reduce[4].is_none())
        for (py::handle item : reduce[4]) {
            std::vector<py::object> pair = support::unpack(item, 2);
            parts.push_back({key_access(pair[0]), pair[1]});
        }
    return parts;
}

bool refuses(const py::object& value, Refusal refusal) {
    try {
        stored_form(value);
        return false;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return refusal(error);
    }
}

}  // namespace

std::string unpicklable_path(const py::object& pipeline, Refusal refusal) {
    const py::object pickler =
        module_attr("pipeline", "_StoredFormPickler")(support::lazy_attr<"io", "BytesIO">()(), protocol());
    // Each object is gone into once (the walk follows what refuses, and cycles lead back);
    // `held` keeps the objects met alive, so that their addresses stay theirs.
    std::unordered_set<PyObject*> met{pipeline.ptr()};
    std::vector<py::object> held;
    std::string path;
    py::object at = pipeline;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (Part& part : parts_of(pickler, at)) {
            if (!met.insert(part.value.ptr()).second) continue;
            held.push_back(part.value);
            if (!refuses(part.value, refusal)) continue;
            path += part.access;
            at = part.value;
            deeper = true;
            break;
        }
    }
    if (!path.empty() && path.front() == '.') path.erase(0, 1);
    return path;
}

py::object step_without_rows(const py::handle& step) {
    const std::optional<py::tuple> reduced = reduce_value(step);
    if (!reduced) return borrowed(Py_NotImplemented);
    if (reduced->size() > 2 && !py::object((*reduced)[2]).is_none() && !is_plain_state((*reduced)[2]))
        return borrowed(Py_NotImplemented);
    RowsWalk walk;
    return walk.without_rows(*reduced).first;
}

std::optional<py::object> stand_in_reduced(const py::handle& obj) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(stand_in_class().ptr())) return std::nullopt;
    return obj.attr("reduced");
}

void define_rows_stand_in(py::module_& m) {
    support::ClassBuilder(m, "_RowsLeftOut",
                          "Stands in a stored pipeline for an object a step holds, whose state has\n"
                          "rows in it: pickles as that object, without them (`reduced`).")
        .build();
}

}  // namespace zorv::stored

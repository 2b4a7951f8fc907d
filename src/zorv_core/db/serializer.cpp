// The one conversion of every value written to a JSON column into text.
//
// Strict JSON has no not-a-number and no infinity, so such floats are stored as the texts
// "nan", "inf" and "-inf". Tuples become arrays, NumPy integers, floats and booleans plain JSON
// values, and anything else JSON cannot hold is refused with the encoder's own error.
//
// A text of the caller's that reads "nan", "inf" or "-inf" is stored as the same JSON string
// with its first character escaped ("\u006ean"): every JSON reader (a peer, the dashboard, the
// plain reader of the columns) reads it as that text, as before, while `json_deserializer`
// tells it from a float's plain token and reads each back as what it was.
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// The text a non-finite float is stored as (a negative not-a-number is "nan" too), or
// nothing for a finite one.
const char* named_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return nullptr;
}

// The tokens a non-finite float is stored as.
constexpr const char* kNamedFloats[] = {"nan", "inf", "-inf"};

// The same texts as a caller's own: each with its first character escaped.
constexpr const char* kEscapedTexts[] = {"\"\\u006ean\"", "\"\\u0069nf\"", "\"\\u002dinf\""};

// What a caller's text that reads like a named float is replaced by during the walk, so that it
// can be told from a float's text in the encoder's output: a private-use character and a
// per-process random tag before the text (the encoder writes it as "\ue000<tag>:nan").
const std::string& text_mark() {
    static const std::string mark = [] {
        return "\ue000" + support::lazy_attr<"uuid", "uuid4">()().attr("hex").cast<std::string>() + ":";
    }();
    return mark;
}

// The index in `kNamedFloats` of the text `obj` reads as, or -1.
int named_text(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) return -1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(obj.ptr());
    if (length != 3 && length != 4) return -1;
    for (int i = 0; i < 3; ++i)
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), kNamedFloats[i]) == 0) return i;
    return -1;
}

bool is_instance(py::handle obj, const py::object& cls) {
    const int found = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Whether `obj` is a scalar of one of NumPy's own types below `cls`: a type made in C, not a
// class of the caller's derived from one, so nothing of the caller's runs to read it.
bool numpy_scalar_of(py::handle obj, const py::object& cls) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
           PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
}

// A value that is not entered: a not-a-number or infinite float (a Python or NumPy one) is
// its text, anything else itself; with `mark_texts`, a text that reads like one is marked.
py::object walked_leaf(py::handle obj, bool mark_texts = false) {
    if (mark_texts) {
        if (const int named = named_text(obj); named >= 0) return py::str(text_mark() + kNamedFloats[named]);
    }
    if (PyFloat_Check(obj.ptr())) {
        const double value = PyFloat_AsDouble(obj.ptr());
        if (const char* text = named_float(value)) return py::str(text);
    } else if (PyObject_IsInstance(obj.ptr(), support::lazy_attr<"numpy", "floating">().ptr()) == 1) {
        // A NumPy float that is no Python float (32 or 16 bits) is stored like one.
        if (const char* text = named_float(py::float_(py::reinterpret_borrow<py::object>(obj))))
            return py::str(text);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(obj);
}

// The walk over lists, tuples and dictionaries, with an explicit stack instead of C++
// recursion, so nesting of any depth cannot overflow the thread's stack. It refuses what the
// JSON encoder would refuse later, with the encoder's own errors: a container met again on
// its own path is a cycle (ValueError), and each open container counts one level against the
// interpreter's recursion limit, as in the encoder, so nesting the encoder could not write
// raises its RecursionError here.
class FloatWalk {
public:
    explicit FloatWalk(bool mark_texts = false) : mark_texts_(mark_texts) {}
    FloatWalk(const FloatWalk&) = delete;
    FloatWalk& operator=(const FloatWalk&) = delete;
    ~FloatWalk() {
        for (std::size_t i = 0; i < path_.size(); ++i) Py_LeaveRecursiveCall();
    }

    py::object run(py::handle root) {
        if (!is_container(root)) return walked_leaf(root, mark_texts_);
        py::object out = enter(root);
        while (!path_.empty()) step();
        return out;
    }

private:
    // One container on the path from the root: what it is walked from (the items of a list or
    // tuple as a list or tuple, so a subclass is read as it iterates), the new container it
    // becomes and the position of its next item.
    struct Open {
        py::object source;
        py::object items;
        py::object out;
        Py_ssize_t next = 0;
    };

    static bool is_container(py::handle obj) {
        return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyDict_Check(obj.ptr());
    }

    // Open `source`: the new empty container it becomes, after the cycle and depth checks.
    py::object enter(py::handle source) {
        if (!on_path_.insert(source.ptr()).second)
            support::raise(PyExc_ValueError, "Circular reference detected");
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
            on_path_.erase(source.ptr());
            throw py::error_already_set();
        }
        Open open{py::reinterpret_borrow<py::object>(source), py::object(), py::object()};
        try {
            if (PyDict_Check(source.ptr())) {
                open.items = open.source;
                open.out = py::dict();
            } else {
                open.items = py::reinterpret_steal<py::object>(PySequence_Fast(source.ptr(), ""));
                if (!open.items) throw py::error_already_set();
                open.out = py::list();
            }
            path_.push_back(open);
        } catch (...) {
            Py_LeaveRecursiveCall();
            on_path_.erase(source.ptr());
            throw;
        }
        return open.out;
    }

    // Walk the next item of the innermost open container, or close it when it has none.
    void step() {
        Open& top = path_.back();
        py::object out = top.out;
        py::object key;
        py::object item;
        if (PyDict_Check(out.ptr())) {
            PyObject* k = nullptr;
            PyObject* v = nullptr;
            if (PyDict_Next(top.items.ptr(), &top.next, &k, &v)) {
                key = py::reinterpret_borrow<py::object>(k);
                item = py::reinterpret_borrow<py::object>(v);
            }
        } else if (top.next < PySequence_Fast_GET_SIZE(top.items.ptr())) {
            item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(top.items.ptr(), top.next++));
        }
        if (!item) {
            on_path_.erase(top.source.ptr());
            path_.pop_back();
            Py_LeaveRecursiveCall();
            return;
        }
        py::object value = is_container(item) ? enter(item) : walked_leaf(item, mark_texts_);
        const int failed =
            key ? PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) : PyList_Append(out.ptr(), value.ptr());
        if (failed) throw py::error_already_set();
    }

    bool mark_texts_;
    std::vector<Open> path_;
    std::unordered_set<PyObject*> on_path_;
};

py::object walk_object_for_floats(py::handle obj) { return FloatWalk().run(obj); }

// What a value needs before the encoder writes it: nothing (it holds only what the encoder
// writes as stored by itself), the walk (it also holds non-finite floats or texts that read
// like one), or the deep copy and the walk (it holds anything else: a subclass of a container,
// an object of the caller's, nesting deeper than kPlainDepth or a cycle). Up to the copy, the
// three give the same text: the copy of plain values is equal to them, and the walk changes
// nothing it reads. Skipping the copy matters for large values (a project's KPI map holds every
// run's record): the copy costs several times the encoding.
enum class Needs { nothing, walk, copy };

// Nesting deeper than this is left to the copy and the walk, which report cycles and nesting
// the encoder cannot write with the encoder's own errors.
constexpr std::size_t kPlainDepth = 64;

// A value the walk leaves as it is and the encoder writes by itself, or one the walk replaces.
Needs leaf_needs(py::handle obj) {
    PyObject* p = obj.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p)) return Needs::nothing;
    if (PyUnicode_CheckExact(p)) return named_text(obj) >= 0 ? Needs::walk : Needs::nothing;
    if (PyFloat_CheckExact(p)) return std::isfinite(PyFloat_AS_DOUBLE(p)) ? Needs::nothing : Needs::walk;
    // NumPy's numbers (their copies are equal to them, the encoder's hook writes them): a
    // float one that is not finite is walked.
    if (numpy_scalar_of(obj, support::lazy_attr<"numpy", "floating">())) {
        const double value = py::float_(py::reinterpret_borrow<py::object>(obj));
        return std::isfinite(value) ? Needs::nothing : Needs::walk;
    }
    if (numpy_scalar_of(obj, support::lazy_attr<"numpy", "integer">()) ||
        numpy_scalar_of(obj, support::lazy_attr<"numpy", "bool_">()))
        return Needs::nothing;
    return Needs::copy;
}

// A dictionary key the encoder writes by itself; anything else is left to the copy.
bool plain_key(py::handle key) {
    PyObject* p = key.ptr();
    return p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) ||
           PyFloat_CheckExact(p);
}

// What `obj` needs (`Needs`), read without running any code of the caller's: only dicts, lists
// and tuples of their exact types are entered, each container's items are read in place.
Needs needs_of(py::handle root) {
    struct Open {
        PyObject* container;
        Py_ssize_t next;
    };
    std::vector<Open> path;
    Needs needs = Needs::nothing;
    auto visit = [&](PyObject* item) {
        if (PyDict_CheckExact(item) || PyList_CheckExact(item) || PyTuple_CheckExact(item)) {
            if (path.size() == kPlainDepth) return false;
            path.push_back({item, 0});
            return true;
        }
        const Needs leaf = leaf_needs(item);
        if (leaf == Needs::copy) return false;
        if (leaf == Needs::walk) needs = Needs::walk;
        return true;
    };
    if (!visit(root.ptr())) return Needs::copy;
    while (!path.empty()) {
        Open& top = path.back();
        PyObject* item = nullptr;
        if (PyDict_CheckExact(top.container)) {
            PyObject* key = nullptr;
            if (PyDict_Next(top.container, &top.next, &key, &item) && !plain_key(key)) return Needs::copy;
        } else if (top.next < PySequence_Fast_GET_SIZE(top.container)) {
            item = PySequence_Fast_GET_ITEM(top.container, top.next++);
        }
        if (item == nullptr)
            path.pop_back();
        else if (!visit(item))
            return Needs::copy;
    }
    return needs;
}

py::object substitute_named_floats(py::object obj) {
    return walk_object_for_floats(support::lazy_attr<"copy", "deepcopy">()(obj));
}

py::object numpy_json_encoder_default(py::object self, py::object o) {
    if (is_instance(o, support::lazy_attr<"numpy", "integer">())) return py::int_(o);
    if (is_instance(o, support::lazy_attr<"numpy", "floating">())) return py::float_(o);
    if (is_instance(o, support::lazy_attr<"numpy", "bool_">())) return py::bool_(support::truthy(o));
    return support::lazy_attr<"json", "JSONEncoder">().attr("default")(self, o);
}

py::object json_serializer(py::object obj) {
    const py::object& encoder = package_lazy([] { return module_attr("db.serializer", "NumpyJsonEncoder"); });
    const Needs needs = needs_of(obj);
    py::object walked = needs == Needs::nothing ? obj
                        : needs == Needs::walk
                            ? FloatWalk(true).run(obj)
                            : FloatWalk(true).run(support::lazy_attr<"copy", "deepcopy">()(obj));
    py::str text =
        support::lazy_attr<"json", "dumps">()(walked, py::arg("cls") = encoder, py::arg("allow_nan") = false);
    if (needs == Needs::nothing) return text;
    // The marked texts, as the encoder wrote them, become the escaped forms.
    const std::string written = "\"\\ue000" + text_mark().substr(3);
    if (!support::truthy(text.attr("__contains__")(written))) return text;
    for (int i = 0; i < 3; ++i)
        text = text.attr("replace")(written + kNamedFloats[i] + "\"", kEscapedTexts[i]);
    return text;
}

// A JSON string's parser that reads a plain "nan", "inf" or "-inf" (as written for a float) as
// that float, and the same text written with an escape as the text.
py::tuple parse_string_typed(py::str s, py::int_ end, py::object strict) {
    py::tuple parsed = support::lazy_attr<"json.decoder", "scanstring">()(s, end, strict);
    py::object value = parsed[0];
    if (named_text(value) >= 0) {
        const Py_ssize_t from = end.cast<Py_ssize_t>();
        const Py_ssize_t to = py::int_(parsed[1]).cast<Py_ssize_t>() - 1;
        py::object raw = s[py::slice(from, to, 1)];
        if (raw.equal(value)) return py::make_tuple(py::float_(value), parsed[1]);
    }
    return parsed;
}

py::object json_deserializer(py::str text) {
    bool named = false;
    for (const char* token : kNamedFloats)
        named = named || support::truthy(text.attr("__contains__")("\"" + std::string(token) + "\""));
    if (!named) return support::lazy_attr<"json", "loads">()(text);
    py::object decoder = support::lazy_attr<"json", "JSONDecoder">()();
    decoder.attr("parse_string") = py::cpp_function(&parse_string_typed);
    decoder.attr("scan_once") = support::lazy_attr<"json.scanner", "py_make_scanner">()(decoder);
    return decoder.attr("decode")(text);
}

}  // namespace

void init_db_serializer(py::module_& m) {
    support::ClassBuilder(m, "NumpyJsonEncoder",
                          "The JSON encoder of stored values: NumPy integers, floats and booleans are\n"
                          "written as plain numbers and booleans; anything else it cannot write is\n"
                          "refused with a TypeError naming the object's type.")
        .base(support::lazy_attr<"json", "JSONEncoder">())
        .method("default", &numpy_json_encoder_default, py::arg("o"),
                "The JSON-writable form of `o`: int() of a NumPy integer, float() of a NumPy\n"
                "float, bool() of a NumPy boolean; otherwise the base encoder's TypeError.")
        .build();
    support::def_function(m, "_walk_object_for_floats", &walk_object_for_floats, py::arg("obj"),
                          "`obj` with every not-a-number or infinite float (a Python or NumPy one)\n"
                          "inside lists, tuples and dictionaries replaced by its text 'nan', 'inf' or\n"
                          "'-inf'; lists and tuples become new lists, dictionaries new plain\n"
                          "dictionaries (keys untouched); other values are returned as they are.");
    support::def_function(m, "substitute_named_floats", &substitute_named_floats, py::arg("obj"),
                          "_walk_object_for_floats of a deep copy of `obj`: the caller's value is left\n"
                          "unchanged.");
    support::def_function(m, "json_deserializer", &json_deserializer, py::arg("text"),
                          "The value a JSON text written by json_serializer holds, with its types:\n"
                          "the texts 'nan', 'inf' and '-inf' written for floats are those floats again,\n"
                          "and a text of the caller's that reads the same stays a text. A text written\n"
                          "by an earlier version holds floats only in this form.");
    support::def_function(m, "json_serializer", &json_serializer, py::arg("obj"),
                          "The JSON text `obj` is stored as: not-a-number and infinite floats as the\n"
                          "texts 'nan', 'inf' and '-inf' (a text of the caller's that reads the same\n"
                          "with an escape), tuples as arrays, NumPy scalars as plain values. Raises\n"
                          "TypeError or ValueError for what JSON cannot hold (arrays, sets, bytes,\n"
                          "dates, non-finite dictionary keys, ...).");
}

}  // namespace zorv

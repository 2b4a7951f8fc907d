// The train/validation data set.
#include "zorv_core/dataset.hpp"

#include <pybind11/numpy.h>

#include <array>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// The six array attribute names, listed in the order of dataset_init's array parameters; the
// attribute loop and the checksum loop pair each name with `arrays` by position, so the two orders
// must stay the same.
constexpr std::array kArrays = {"x_train", "y_train", "protected_train",
                                "x_valid", "y_valid", "protected_valid"};

// Python's own hash of an array's bytes in C order, `hash(array.tobytes())`. A C-contiguous
// NumPy array is hashed where it lies, without the temporary copy `tobytes` makes: the hash of a
// read-only memoryview of unsigned bytes is the hash of those bytes, and a view made over bare
// memory has no exporter whose own hash it would ask first.
Py_hash_t bytes_hash(const py::object& array) {
    // Only a NumPy array is viewed in place; any other object is hashed through its own
    // `tobytes()` result.
    if (py::isinstance<py::array>(array)) {
        const auto values = py::reinterpret_borrow<py::array>(array);
        // A non-C-contiguous array, such as a transposed or strided view, falls through to
        // `tobytes`, which writes its bytes in C order; an array and its C-ordered copy therefore
        // get the same checksum.
        if (values.flags() & py::array::c_style) {
            // The cast only meets the `char*` parameter of PyMemoryView_FromMemory; PyBUF_READ
            // makes the view read-only, so nothing writes through it.
            auto* data = static_cast<char*>(const_cast<void*>(values.data()));
            const auto size = static_cast<Py_ssize_t>(values.nbytes());
            const py::object view =
                py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(data, size, PyBUF_READ));
            // A null view means Python has already set the error, which is rethrown as it stands.
            if (!view) throw py::error_already_set();
            return py::hash(view);
        }
    }
    return py::hash(array.attr("tobytes")());
}

// Raises a bare AssertionError, as a Python `assert` without a message would.
[[noreturn]] void fail_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// Every argument arrives as given: only `col`, `x_train` and `x_valid` are required to be
// non-None, and a missing `history` starts a new lineage.
void dataset_init(py::object self, py::object x_train, py::object y_train, py::object protected_train,
                  py::object x_valid, py::object y_valid, py::object protected_valid, py::object col,
                  py::object distances_train, py::object indices_train, py::object distances_valid,
                  py::object indices_valid, py::object history, py::object name) {
    // These checks run before any attribute is set, so a refused call leaves `self` without data
    // attributes.
    if (col.is_none()) fail_assertion();
    if (history.is_none()) history = py::list();
    if (x_train.is_none()) fail_assertion();
    if (x_valid.is_none()) fail_assertion();

    const std::array arrays = {x_train, y_train, protected_train, x_valid, y_valid, protected_valid};
    // Attributes are set before the arrays are frozen, so `self` and the caller hold the same
    // array objects.
    for (std::size_t i = 0; i < arrays.size(); ++i) self.attr(kArrays[i]) = arrays[i];
    self.attr("col") = col;
    // Frozen in place: the builder's own references see read-only arrays from now on.
    for (const auto& array : arrays) array.attr("flags").attr("writeable") = false;

    self.attr("distances_train") = distances_train;
    self.attr("indices_train") = indices_train;
    self.attr("distances_valid") = distances_valid;
    self.attr("indices_valid") = indices_valid;
    self.attr("name") = name;

    // Each construction draws a fresh id, so two data sets with identical arrays and names still
    // differ in `id`.
    const py::object& uuid4 = support::lazy_attr<"uuid", "uuid4">();
    py::object id = uuid4();
    self.attr("id") = id;

    // The dict is stored on `self` before it is filled, and the same dict object goes into the
    // lineage entry, so a later change to `self.checksum` also shows in `history`.
    py::dict checksum;
    self.attr("checksum") = checksum;
    for (std::size_t i = 0; i < arrays.size(); ++i) checksum[kArrays[i]] = py::int_(bytes_hash(arrays[i]));

    // The parent's list is copied, so it keeps its length; a parent history of two entries gives
    // this set three, the last one being (id, name, checksum).
    py::object lineage = history.attr("copy")();
    lineage.attr("append")(py::make_tuple(id, name, checksum));
    self.attr("history") = lineage;
}

// Reads one entry of the `col` map; a missing key raises the map's own KeyError.
py::object column_map_entry(const py::object& self, const char* key) {
    return self.attr("col")[py::str(key)];
}

// With features ['age', 'income'] and name 'income', `matches` is [False, True], `where` gives
// (array([1]),), `position` is 1, and the result is (x_train[:, 1], x_valid[:, 1]); a name that
// matches no feature raises IndexError.
py::tuple get_dataset_column(py::object self, py::object name) {
    const py::object& where = support::lazy_attr<"numpy", "where">();
    const py::object& atleast_1d = support::lazy_attr<"numpy", "atleast_1d">();
    py::object features = column_map_entry(self, "features_col");
    py::object matches = support::rich_compare(features, name, Py_EQ);
    // A plain list compares as one false value: no position, so an index error.
    py::object position = where(atleast_1d(matches))[py::int_(0)][py::int_(0)];
    // The full slice stands for `:`, so the index tuple reads as `[:, position]`.
    py::tuple column_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), position);
    return py::make_tuple(self.attr("x_train")[column_index], self.attr("x_valid")[column_index]);
}

}  // namespace

py::object dataset_class() { return module_attr("dataset", "Dataset"); }

// Only a `str` is wrapped: "age" becomes the new list ["age"], and a list, an array or bytes is
// returned as the same object.
py::object listed_names(const py::object& entry) {
    if (!py::isinstance<py::str>(entry)) return entry;
    py::list names;
    names.append(entry);
    return names;
}

void init_dataset(py::module_& m) {
    support::ClassBuilder cls(
        m, "Dataset",
        "One train/validation data set: the feature values, labels and protected-attribute\n"
        "values of the training and of the validation rows, the roles of the feature columns,\n"
        "a name, a random id, a per-array checksum and the lineage history.\n"
        "\n"
        "The six arrays are made read-only in place; a changed data set is a new Dataset\n"
        "whose history extends its parent's.");

    // Every parameter defaults to None; the declared types are announced, never checked.
    const auto array = [](const char* name) {
        // Every array parameter defaults to None and is annotated as numpy.ndarray.
        return support::param(name, py::none()).typed(support::lazy_attr<"numpy", "ndarray">());
    };
    const py::object column_map = support::lazy_attr<"typing", "Dict">()[py::make_tuple(
        support::lazy_attr<"builtins", "str">(), support::lazy_attr<"builtins", "list">())];
    cls.init(support::constructor(
                 &dataset_init, array("x_train"), array("y_train"), array("protected_train"),
                 array("x_valid"), array("y_valid"), array("protected_valid"),
                 support::param("col", py::none()).typed(column_map), array("distances_train"),
                 array("indices_train"), array("distances_valid"), array("indices_valid"),
                 support::param("history", py::none()).typed(support::lazy_attr<"builtins", "list">()),
                 support::param("name", py::none()).typed(support::lazy_attr<"builtins", "str">())),
             "Build a data set from row-aligned arrays.\n"
             "\n"
             ":param col: map with the keys 'features_col', 'cat_col' and 'cont_col'\n"
             ":param distances_train, indices_train, distances_valid, indices_valid: optional\n"
             "    nearest-neighbour tables: for each row, the distances to and the row indices\n"
             "    of its 100 closest neighbours\n"
             ":param history: the parent's lineage list, extended (not changed) by this set\n"
             ":param name: the data set's name");

    // A getter reads `key` from the `col` map when `in_column_map` is set, and otherwise reads the
    // attribute named `key`.
    struct Getter {
        const char* method;
        const char* key;
        bool in_column_map;
    };
    // Three getters read the column map and nine read attributes set by dataset_init.
    static constexpr std::array<Getter, 12> kGetters = {{
        {"get_dataset_column_names", "features_col", true},
        {"get_dataset_cat_col", "cat_col", true},
        {"get_dataset_cont_col", "cont_col", true},
        {"get_dataset_x_train", "x_train", false},
        {"get_dataset_y_train", "y_train", false},
        {"get_dataset_protected_train", "protected_train", false},
        {"get_dataset_x_valid", "x_valid", false},
        {"get_dataset_y_valid", "y_valid", false},
        {"get_dataset_protected_valid", "protected_valid", false},
        {"get_dataset_history", "history", false},
        {"get_dataset_id", "id", false},
        {"get_dataset_checksum", "checksum", false},
    }};
    // Each lambda captures its key pointer by value, and the key points at a string literal, so
    // the getters stay valid after the loop ends.
    for (const Getter& getter : kGetters) {
        if (getter.in_column_map)
            cls.method(getter.method,
                       [key = getter.key](py::object self) { return column_map_entry(self, key); });
        else
            cls.method(getter.method, [key = getter.key](py::object self) { return self.attr(key); });
    }
    cls.method("get_dataset_column", &get_dataset_column, py::arg("name"),
               "The (training column, validation column) pair of the feature `name`.");
    // Every method is registered before this call.
    cls.build();
}

}  // namespace zorv

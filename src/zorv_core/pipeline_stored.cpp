// The stored form of a pipeline: the bytes the database keeps of it.
//
// A stored pipeline holds settings, results and reports, never the data it worked on nor a
// model's fit. The form is taken in one pickling pass over everything the pipeline reaches
// (its members, its steps, its store and the store's parents, the pipelines it refers to and
// theirs), with a pickler that puts a stand-in in place of each of these, wherever it is met:
//
//   a data set (Dataset)                    None
//   an estimator that predicts              its settings: scikit-learn's clone, a new unfitted
//                                           estimator with the same parameters; None when it
//                                           has no parameters to tell its settings from its
//                                           fit, or cannot be cloned
//   a model wrapper (Model)                 the same wrapper without its fit (model_fitted None)
//                                           and with its estimator's settings, as above
//   a step's arrays, frames and series      None: they are the rows the step was pointed at;
//                                           its other attributes are its settings
//
// The pickle is compressed as a whole (most of a stored form is report tables and segment
// results, which compress well), and boolean arrays that it keeps as results (segment masks over the training
// rows) are stored compactly, eight values to a byte and compressed, and read back as equal arrays: the same
// dtype, shape, memory order and values.
//
// Loaders leave their data out by themselves, and stores their data-set, model and loader
// entries. Only the stored form goes through this pass: pickling a live object anywhere else
// (pickle.dumps, save_obj) keeps everything it holds.
#include "zorv_core/pipeline_stored.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

using stored::name_of;
using stored::protocol;
using stored::step_without_rows;
using stored::type_has;

// A reduce value that restores as None.
const py::object& none_stand_in() {
    return support::lazy([] { return py::object(py::make_tuple(py::type::of(py::none()), py::tuple())); });
}

// The reduce value `obj` gives of itself, with `change` applied to a copy of its state when
// that state is an instance dictionary (unchanged when it has none: it holds nothing); nothing
// when it pickles its state in a form of its own.
template <typename Change>
std::optional<py::object> with_state(const py::handle& obj, Change&& change) {
    py::object reduced = obj.attr("__reduce_ex__")(protocol());
    if (!PyTuple_Check(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) < 3) return std::nullopt;
    const auto parts = py::reinterpret_borrow<py::tuple>(reduced);
    if (parts[2].is_none()) return reduced;
    if (!PyDict_Check(parts[2].ptr())) return std::nullopt;
    py::dict state = py::reinterpret_borrow<py::dict>(parts[2]).attr("copy")();
    std::forward<Change>(change)(state);
    py::list rebuilt(parts);
    rebuilt[2] = state;
    return py::tuple(rebuilt);
}

// An estimator's settings are what scikit-learn's clone keeps of it: a new, unfitted estimator
// built from its parameters. An object without parameters, or one that cannot be cloned, has
// nothing that tells its settings from its fit: None.
py::object settings_of(const py::handle& estimator) {
    if (!type_has(estimator, name_of<"get_params">()) || !type_has(estimator, name_of<"fit">()))
        return py::none();
    try {
        return support::lazy_attr<"sklearn.base", "clone">()(estimator);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// A wrapper keeps the settings of its estimator and leaves its fit out. An estimator that
// predicts is replaced by this pass wherever it is met; any other (an object whose fit returns
// the trained estimator) is replaced here. A wrapper that keeps its state its own way may hide
// the fit anywhere: it is left out.
py::object model_without_fit(const py::handle& model) {
    auto reduced = with_state(model, [](py::dict& state) {
        if (state.contains("model_fitted")) state["model_fitted"] = py::none();
        if (!state.contains("model_architecture")) return;
        py::object architecture = state["model_architecture"];
        if (!architecture.is_none() && !type_has(architecture, name_of<"predict">()))
            state["model_architecture"] = settings_of(architecture);
    });
    return reduced ? *reduced : none_stand_in();
}

// A predicting estimator's stand-in: its settings, or None when it has none.
py::object estimator_stand_in(const py::handle& estimator) {
    py::object settings = settings_of(estimator);
    return settings.is_none() ? none_stand_in() : py::object(settings.attr("__reduce_ex__")(protocol()));
}

bool is_bool_array(const py::handle& obj) {
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return false;
    return py::object(obj.attr("dtype").attr("kind")).equal(py::str("b"));
}

// A boolean array's reduce value: its values in its memory order, packed into bits and
// compressed; `_bool_array_from_bits` makes the array again.
py::object packed_bool_array(const py::handle& array) {
    const bool fortran = support::truthy(array.attr("flags").attr("f_contiguous")) &&
                         !support::truthy(array.attr("flags").attr("c_contiguous"));
    const char* order = fortran ? "F" : "C";
    py::object bits = support::lazy_attr<"numpy", "packbits">()(array.attr("ravel")(order));
    py::object data = support::lazy_attr<"zlib", "compress">()(bits.attr("tobytes")());
    return py::make_tuple(module_attr("pipeline", "_bool_array_from_bits"),
                          py::make_tuple(data, array.attr("shape"), order));
}

// The number of values of a stored boolean array's `shape`: its dimensions are non-negative
// integers, and the product of those that are not 0 fits an array's size, as NumPy requires.
Py_ssize_t stored_count(const py::tuple& shape) {
    py::int_ size(1);
    bool empty = false;
    for (py::handle dimension : shape) {
        if (!PyLong_Check(dimension.ptr()) || PyBool_Check(dimension.ptr()))
            support::raise(PyExc_TypeError, "The shape of a stored boolean array must hold integers, not " +
                                                support::repr_text(shape));
        if (support::compare(dimension, py::int_(0), Py_LT))
            support::raise(PyExc_ValueError,
                           "The shape of a stored boolean array must hold no negative size: " +
                               support::repr_text(shape));
        if (support::truthy(dimension))
            size = size * py::reinterpret_borrow<py::int_>(dimension);
        else
            empty = true;
    }
    const Py_ssize_t values = PyLong_AsSsize_t(size.ptr());
    if (values == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        support::raise(PyExc_ValueError, "A stored boolean array of shape " + support::repr_text(shape) +
                                             " is too large for an array");
    }
    return empty ? 0 : values;
}

// The packed bits of a stored boolean array of `shape`, decompressed: exactly the bytes its
// values take, eight to a byte, whatever the stream holds. A stream that holds more is not
// decompressed past the first byte too many.
py::object stored_bits(const py::bytes& data, const py::tuple& shape) {
    const Py_ssize_t count = stored_count(shape);
    const Py_ssize_t needed = count / 8 + (count % 8 != 0);
    py::object stream = support::lazy_attr<"zlib", "decompressobj">()();
    py::object bits = stream.attr("decompress")(data, needed + 1);
    const Py_ssize_t held = py::len(bits);
    const bool ended = support::truthy(stream.attr("eof")) && !support::truthy(stream.attr("unused_data"));
    if (held != needed || !ended) {
        const std::string holds = held > needed   ? "more"
                                  : held < needed ? std::to_string(held) + (held == 1 ? " byte" : " bytes")
                                                  : "a stream that does not end there";
        support::raise(PyExc_ValueError, "The stored bits of a boolean array of shape " +
                                             support::repr_text(shape) + " must be the " +
                                             std::to_string(needed) + " bytes its " + std::to_string(count) +
                                             " values take, not " + holds);
    }
    return bits;
}

py::object bool_array_from_bits(py::bytes data, py::tuple shape, py::str order) {
    if (!order.equal(py::str("C")) && !order.equal(py::str("F")))
        support::raise(PyExc_ValueError,
                       "The memory order of a stored boolean array must be 'C' or 'F', not " +
                           support::repr_text(order));
    py::object bits = support::lazy_attr<"numpy", "frombuffer">()(stored_bits(data, shape),
                                                                  support::lazy_attr<"numpy", "uint8">());
    py::object values = support::lazy_attr<"numpy", "unpackbits">()(
        bits, py::arg("count") = support::lazy_attr<"math", "prod">()(shape));
    return values.attr("view")(support::lazy_attr<"numpy", "bool_">())
        .attr("reshape")(shape, py::arg("order") = order);
}

// The pickler's hook, asked for every object but the plain containers and atoms: a stand-in's
// reduce value, or NotImplemented for an object pickled as it is.
py::object stored_form_pickler_reducer_override(py::object /*self*/, py::object obj) {
    if (PyType_Check(obj.ptr())) return not_implemented();
    if (auto reduced = stored::stand_in_reduced(obj)) return *reduced;
    if (py::isinstance(obj, package_lazy([] { return module_attr("dataset", "Dataset"); })))
        return none_stand_in();
    if (py::isinstance(obj, package_lazy([] { return module_attr("model", "Model"); })))
        return model_without_fit(obj);
    if (py::isinstance(obj, package_lazy([] { return module_attr("pipeline", "Step"); })))
        return step_without_rows(obj);
    if (type_has(obj, name_of<"predict">())) return estimator_stand_in(obj);
    if (is_bool_array(obj)) return packed_bool_array(obj);
    return not_implemented();
}

}  // namespace

py::bytes stored_form(const py::object& pipeline) {
    py::object buffer = support::lazy_attr<"io", "BytesIO">()();
    module_attr("pipeline", "_StoredFormPickler")(buffer, protocol()).attr("dump")(pipeline);
    return support::lazy_attr<"zlib", "compress">()(buffer.attr("getbuffer")());
}

py::object restore_stored_form(const py::object& raw, const py::object& row) {
    if (!PyBytes_Check(raw.ptr()))
        support::raise(PyExc_TypeError, "The stored form of the pipeline of row " + support::str_text(row) +
                                            " (raw_pipeline) must be bytes, not " +
                                            Py_TYPE(raw.ptr())->tp_name);
    // A zlib stream's first byte is 0x78 (deflate, 32 KiB window); a pickle of protocol 2 or
    // later starts with 0x80, and no pickle opcode is 0x78.
    constexpr unsigned char kZlibHeader = 0x78;
    const std::string_view bytes(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()));
    const bool compressed = !bytes.empty() && static_cast<unsigned char>(bytes.front()) == kZlibHeader;
    try {
        return support::lazy_attr<"pickle", "loads">()(
            compressed ? support::lazy_attr<"zlib", "decompress">()(raw) : raw);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_Exception))
            error.value().attr("add_note")("while restoring the stored pipeline of row " +
                                           support::str_text(row));
        throw;
    }
}

void define_stored_form_pickler(py::module_& m) {
    support::ClassBuilder(m, "_StoredFormPickler",
                          "Pickles a pipeline for the database: its data sets, the fits of its models\n"
                          "and its steps' rows are left out wherever they are reached.")
        .base(support::lazy_attr<"pickle", "Pickler">())
        .method("reducer_override", &stored_form_pickler_reducer_override, py::arg("obj"))
        .build();
    stored::define_rows_stand_in(m);
    support::def_function(m, "_bool_array_from_bits", &bool_array_from_bits, py::arg("data"),
                          py::arg("shape"), py::arg("order"),
                          "The boolean array of `shape` whose values, in memory `order` (\"C\" or \"F\"),\n"
                          "are the compressed bits `data`: how a stored pipeline's boolean arrays\n"
                          "are read back.");
}

}  // namespace zorv

// Table transforms applied by the loader: the missing-value marker, row removal and
// label encoding of the categorical columns.
#include <string>
#include <string_view>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/utils.hpp"

namespace zorv {

namespace {

const std::string kBlanks30(30, ' ');
const std::string kBlanks29(29, ' ');

[[noreturn]] void fail_not_a_frame() { throw py::type_error("'data' must be a Pandas DataFrame object"); }

// Both column lists are required; the categorical one is checked first.
void check_column_lists(const py::object& cat_col, const py::object& cont_col) {
    if (cat_col.is_none())
        throw py::value_error("'cat_col' must not be empty. Please pass in the" + kBlanks30 +
                              "list of columns with categorical data ");
    if (cont_col.is_none())
        throw py::value_error("'cont_col' must not be empty. Please pass in the" + kBlanks29 +
                              "list of columns with continuous data ");
}

bool is_frame(const py::object& data) {
    const py::object& data_frame = support::lazy_attr<"pandas", "DataFrame">();
    return py::isinstance(data, data_frame);
}

bool is_array(const py::object& data) {
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    return py::isinstance(data, ndarray);
}

py::object convert_unknown_to_nan(py::object data, py::object unknown_symbol, const py::kwargs& /*ignored*/) {
    const py::object& nan = support::lazy_attr<"numpy", "nan">();
    if (is_frame(data)) return py::make_tuple(data.attr("replace")(unknown_symbol, nan), py::none());
    // Arrays are handed back as they are: only tables are searched for the marker.
    if (is_array(data)) return py::make_tuple(data, py::none());
    return py::none();
}

// A NaN that a column of pandas' nullable floats or Arrow's floats holds as a value is missing
// too, as it is in a NumPy column: pandas' own dropna would keep its row.
py::object dropna(py::object data, const py::kwargs& /*ignored*/) {
    const py::object& isnan = support::lazy_attr<"numpy", "isnan">();
    if (is_frame(data)) {
        const std::vector<NanValues> nans = nan_values(data);
        if (!nans.empty()) {
            py::object rows = nans.front().rows;
            for (auto column = nans.begin() + 1; column != nans.end(); ++column)
                rows = support::lazy_attr<"numpy", "logical_or">()(rows, column->rows);
            data = data.attr("iloc")[rows.attr("__invert__")()];
        }
        return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
    }
    if (is_array(data)) {
        py::object has_nan = isnan(data).attr("any")(py::arg("axis") = 1);
        return py::make_tuple(data[has_nan.attr("__invert__")()], py::none());
    }
    return py::none();
}

// The values of a column as texts, each value as Python's str() writes it: a missing value
// becomes "nan" (or "None", "<NA>"), a number the text of that number. pandas 3 keeps
// missing values missing in astype(str), so the conversion goes through NumPy: its str()
// matches Python's for plain numbers, and other values are handed to Python's str() as the
// objects pandas holds (a nullable integer column would otherwise become floats).
py::object text_form(const py::object& values) {
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& np_dtype = support::lazy_attr<"numpy", "dtype">();
    const py::object& object_type = support::lazy_attr<"builtins", "object">();
    const py::object& str_type = support::lazy_attr<"builtins", "str">();
    py::object dtype = values.attr("dtype");
    const bool plain =
        py::isinstance(dtype, np_dtype) &&
        std::string_view("biufcSU").find(dtype.attr("kind").cast<std::string>()) != std::string_view::npos;
    py::object array = plain ? asarray(values) : asarray(values, py::arg("dtype") = object_type);
    return array.attr("astype")(str_type);
}

// Whether equal values of the column always have equal texts and different values
// different texts: then the column can be coded through its distinct values. Not so for
// floats (0.0 equals -0.0) or objects (1 equals 1.0 and True).
bool text_follows_value(const py::object& column) {
    const py::object& string_dtype = support::lazy_attr<"pandas", "StringDtype">();
    const py::object& np_dtype = support::lazy_attr<"numpy", "dtype">();
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, string_dtype)) return true;
    if (!py::isinstance(dtype, np_dtype)) return false;
    const auto kind = dtype.attr("kind").cast<std::string>();
    return kind == "i" || kind == "u" || kind == "b";
}

// Fit `encoder` on the texts of `column` and return the codes of its values. The result is
// that of fit_transform on the whole column; where the texts follow the values, the encoder
// sees each distinct value once and the codes are spread back by pandas' hash-based
// factorisation, which saves a sort of every row's text.
py::object fit_codes(const py::object& encoder, const py::object& column) {
    const py::object& factorize = support::lazy_attr<"pandas", "factorize">();
    if (!text_follows_value(column)) return encoder.attr("fit_transform")(text_form(column));
    auto factors = support::unpack(factorize(column, py::arg("use_na_sentinel") = false), 2);
    py::object distinct_codes = encoder.attr("fit_transform")(text_form(factors[1]));
    return distinct_codes[factors[0]];
}

// A frame of `columns` laid on the row labels of `like`. The columns are this module's own
// new arrays, so the frame takes them without copying them together. Without columns (no
// categorical column) it is a frame of no columns over every row of `like`.
py::object frame_on_rows_of(const py::dict& columns, const py::object& like) {
    const py::object& data_frame = support::lazy_attr<"pandas", "DataFrame">();
    if (columns.empty()) return data_frame(py::arg("index") = like.attr("index"));
    return data_frame(columns, py::arg("copy") = false).attr("set_index")(like.attr("index"));
}

// The continuous columns of `data` in the order of `cont_col`, then `coded`, matched by row label.
// Without coded columns (no categorical column) the continuous ones are the result, on the same
// rows: joined, pandas 2 would append the coded frame's empty column labels to theirs, and warn
// about the empty entry where the labels are texts of its own type (future.infer_string).
py::object join_columns(const py::object& data, const py::object& cont_col, const py::object& coded) {
    const py::object& concat = support::lazy_attr<"pandas", "concat">();
    py::object continuous =
        data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cont_col)];
    if (py::len(coded.attr("columns")) == 0) return continuous;
    return concat(py::make_tuple(continuous, coded), py::arg("axis") = 1);
}

py::tuple encode_labels(py::object data, py::object cont_col, py::object cat_col,
                        const py::kwargs& /*ignored*/) {
    const py::object& label_encoder = support::lazy_attr<"sklearn.preprocessing", "LabelEncoder">();
    if (!is_frame(data)) fail_not_a_frame();
    py::list column_order = data.attr("columns").attr("tolist")();
    check_column_lists(cat_col, cont_col);

    py::dict encoders;
    py::dict codes;
    const py::object& numpy_str = support::lazy_attr<"numpy", "str_">();
    for (py::handle item : cat_col) {
        // Names from a NumPy array of texts are keyed as plain texts: equal and hashed alike,
        // but shown as the user wrote them.
        py::object name = py::isinstance(item, numpy_str) ? py::object(py::str(item))
                                                          : py::reinterpret_borrow<py::object>(item);
        py::object encoder = label_encoder();
        encoders[name] = encoder;
        codes[name] = fit_codes(encoder, data[name]);
    }
    // Codes are laid down by position; the row labels keep them on their rows when an
    // earlier transform left gaps in the labels.
    py::object coded = frame_on_rows_of(codes, data);
    py::object joined = join_columns(data, cont_col, coded);
    // The selection is already a new frame: under pandas' copy-on-write it shares the
    // continuous columns with the input only until either is written to. A deep copy here
    // would hold a second copy of the whole table while the loader turns it into arrays.
    return py::make_tuple(py::object(joined[column_order]), encoders);
}

py::object decode_labels(py::object encoder, py::object data, py::object cont_col, py::object cat_col,
                         const py::kwargs& /*ignored*/) {
    check_column_lists(cat_col, cont_col);
    py::dict values;
    for (py::handle name : cat_col) {
        py::object column_encoder = encoder[name];
        values[name] = column_encoder.attr("inverse_transform")(data[name]);
    }
    py::object decoded = frame_on_rows_of(values, data);
    return join_columns(data, cont_col, decoded).attr("copy")();
}

}  // namespace

void init_transforms(py::module_& m) {
    support::ClassBuilder unknown(m, "ConvertUnknownToNaN",
                                  "Replace the marker that stands for a missing value by not-a-number.");
    unknown.static_method("encode", &convert_unknown_to_nan, py::arg("data") = py::none(),
                          py::arg("unknown_symbol") = py::str("?"),
                          "Replace every cell of a DataFrame whose whole value is `unknown_symbol` by NaN.\n"
                          "\n"
                          ":returns: (new DataFrame, None); a NumPy array comes back unchanged as\n"
                          "    (array, None); anything else gives None");
    unknown.build();

    support::ClassBuilder drop(m, "Dropna", "Remove every row that holds a missing value.");
    drop.static_method("encode", &dropna, py::arg("data") = py::none(),
                       "Remove the rows of a DataFrame that hold a missing cell, or the rows of a 2-D\n"
                       "numeric NumPy array that hold a NaN.\n"
                       "\n"
                       ":returns: (new table, None); anything else than a DataFrame or an array gives None");
    drop.build();

    support::ClassBuilder labels(m, "EncodeLabels",
                                 "Replace the values of the categorical columns by integer codes, and back.");
    labels.static_method("encode", &encode_labels, py::arg("data") = py::none(),
                         py::arg("cont_col") = py::none(), py::arg("cat_col") = py::none(),
                         "Encode the categorical columns of a DataFrame.\n"
                         "\n"
                         "Each categorical column gets a scikit-learn LabelEncoder fitted on the text form\n"
                         "of its values, so codes 0 to k-1 follow the sorted order of its k distinct texts.\n"
                         "\n"
                         ":param data: the DataFrame\n"
                         ":param cont_col: the continuous columns, kept as they are\n"
                         ":param cat_col: the categorical columns to encode\n"
                         ":returns: (new DataFrame with the columns in their places and rows, map from each\n"
                         "    categorical column to its fitted LabelEncoder)");
    labels.static_method(
        "decode", &decode_labels, py::arg("encoder") = py::none(), py::arg("data") = py::none(),
        py::arg("cont_col") = py::none(), py::arg("cat_col") = py::none(),
        "Turn the codes of the categorical columns back into their texts.\n"
        "\n"
        ":param encoder: the map from column to LabelEncoder that `encode` returned\n"
        ":param data: the encoded DataFrame\n"
        ":param cont_col: the continuous columns\n"
        ":param cat_col: the categorical columns to decode\n"
        ":returns: a new DataFrame: the continuous columns, then the decoded categorical ones");
    labels.build();
}

}  // namespace zorv

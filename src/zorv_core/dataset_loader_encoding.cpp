// The bias parameters in the values the loaded data set holds (see dataset_loader.hpp).
#include <array>
#include <optional>
#include <string>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/bias_values.hpp"
#include "zorv_core/dataset_loader.hpp"
#include "zorv_core/require.hpp"

namespace zorv::dataset_loader {

namespace {

using support::lazy_attr;

py::object bias_params_record(const py::object& protected_name, const py::object& privileged,
                              const py::object& unprivileged, const py::object& positive,
                              const py::object& negative) {
    return module_attr("dataset_loader", "BiasParams")(protected_name, privileged, unprivileged, positive,
                                                       negative);
}

// A column of a data frame by name, when the frame has exactly one column of that name.
std::optional<py::object> frame_column(const py::object& table, const py::object& name) {
    if (!py::isinstance(table, lazy_attr<"pandas", "DataFrame">())) return std::nullopt;
    const py::object columns = table.attr("columns");
    py::object key = name;
    if (!support::contains(columns, key)) {
        key = py::str(name);
        if (!support::contains(columns, key)) return std::nullopt;
    }
    py::object column = table[key];
    if (!py::isinstance(column, lazy_attr<"pandas", "Series">())) return std::nullopt;
    return column;
}

// The code that stands for `value` in the column `name` that a transform encoded from
// `before` into `after`: the code on the first row that holds the column's own value equal
// to `value`, so that equal numbers (0 and 0.0, 1 and True) find the column's one value
// whatever its type and whatever text the encoder made of it. Nothing when the column does
// not hold the value or the two tables do not hold the same rows in the same order.
std::optional<py::object> code_by_row(const py::object& before, const py::object& after,
                                      const py::object& name, const py::object& value) {
    const auto source = frame_column(before, name);
    const auto coded = frame_column(after, name);
    if (!source || !coded || py::len(*source) != py::len(*coded) ||
        !support::truthy(before.attr("index").attr("equals")(after.attr("index"))))
        return std::nullopt;
    const auto own = bias_values::own_value({"", {source->attr("to_numpy")()}}, value);
    if (!own) return std::nullopt;
    const py::object equal = support::rich_compare(*source, *own, Py_EQ).attr("fillna")(false);
    const py::object rows = lazy_attr<"numpy", "flatnonzero">()(
        equal.attr("to_numpy")(py::arg("dtype") = py::type::of(py::bool_())));
    if (py::len(rows) == 0) return std::nullopt;
    return py::object(coded->attr("iloc")[rows[py::int_(0)]]);
}

}  // namespace

py::object encoded_bias_params(const py::object& encoder, const py::object& label,
                               const py::object& bias_params, const py::object& before,
                               const py::object& after) {
    // A text is looked up as it is, as the encoders were fitted on the text form of their
    // columns, and so is any value the column does not hold as an equal value. The text is
    // looked up whole among the encoder's classes; the encoder's own `transform` would first
    // cut it to the length of its longest class ("male single" to "m" beside "f" and "m").
    // Other values (numbers, booleans) are coded through the rows that hold them, as their
    // text may not be the column's ("0" for 0.0).
    const auto encode = [&](const py::object& column, const py::object& column_encoder, const char* field,
                            const py::object& value) {
        if (!py::isinstance<py::str>(value))
            if (auto code = code_by_row(before, after, column, value)) return *code;
        const py::str text(value);
        const auto known = support::lookup(column_encoder, "classes_");
        if (!known) {
            // Another transform's encoder: only its `transform` is known.
            py::list one_value;
            one_value.append(text);
            return py::object(column_encoder.attr("transform")(one_value)[py::int_(0)]);
        }
        const py::object& classes = *known;
        const py::object found =
            (*lazy_attr<"numpy", "flatnonzero">())(support::rich_compare(classes, text, Py_EQ));
        if (py::len(found) == 0) {
            // The column's values as the user has them, where the table before the encoding
            // still holds them.
            const auto source = frame_column(before, column);
            bias_values::raise_not_among(
                field, bias_values::shown(value),
                source ? bias_values::distinct_values({"", {source->attr("to_numpy")()}}) : classes,
                bias_values::column_named(column));
        }
        return py::object(found[py::int_(0)]);
    };
    const auto encode_in = [&](const py::object& column, const char* field) {
        py::object value = bias_params.attr(field);
        const py::object values_encoder = bias_values::column_encoder(encoder, column);
        if (values_encoder.is_none()) return value;
        return encode(column, values_encoder, field, value);
    };
    py::object protected_name = bias_params.attr("protected");
    py::object privileged = encode_in(protected_name, "privileged");
    py::object unprivileged = encode_in(protected_name, "unprivileged");
    py::object positive = encode_in(label, "positive_outcome_label");
    py::object negative = encode_in(label, "negative_outcome_label");
    return bias_params_record(protected_name, privileged, unprivileged, positive, negative);
}

}  // namespace zorv::dataset_loader

// What the two profiling steps share: reading the segment map and the features, settings,
// the threshold register and building pandas frames.
#include "zorv_core/pipelines/steps/profiling.hpp"

#include <cmath>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/pipelines/steps/segment_order.hpp"

namespace zorv::steps::profiling {

// Walks the map's items in map order. labels, rows and keep_alive grow together, one entry per
// segment, so index s names the same segment in all three. Each value becomes either a byte mask
// or a list of positions, depending on what engine_mask reports.
Segments read_segments(const py::object& segment_map, std::size_t n_rows) {
    Segments segments;
    for (py::handle item : segment_map.attr("items")()) {
        auto entry = support::unpack(item, 2);
        segments.labels.push_back(entry[0]);
        EngineMask mask = engine_mask(entry[1], n_rows);
        segments.rows.push_back(mask.by_mask ? engine::SegmentRows::of_mask(mask.bytes)
                                             : engine::SegmentRows::of_positions(mask.positions));
        segments.keep_alive.push_back(std::move(mask.owner));
    }
    return segments;
}

// Each column is the view x[:, i], and the view is kept beside its engine column. One column the
// engine cannot read discards the whole result, which sends the caller to its NumPy path.
std::optional<Features> engine_features(const py::object& x) {
    if (!py::isinstance<py::array>(x) || py::reinterpret_borrow<py::array>(x).ndim() != 2)
        return std::nullopt;
    const py::ssize_t columns = py::reinterpret_borrow<py::array>(x).shape(1);
    Features features;
    for (py::ssize_t i = 0; i < columns; ++i) {
        py::object view = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        auto column = engine_column(view);
        if (!column) return std::nullopt;
        features.views.push_back(view);
        features.columns.push_back(column->column);
    }
    return features;
}

// Booleans, numbers.Real instances and numpy.bool_ pass through Python's float(), so True becomes
// 1.0. A text setting compared with ">" raises "'>' not supported between instances of 'int' and
// 'str'".
double real_setting(const py::object& setting, const char* op) {
    if (PyBool_Check(setting.ptr()) || py::isinstance(setting, support::lazy_attr<"numbers", "Real">()) ||
        py::isinstance(setting, support::lazy_attr<"numpy", "bool_">()))
        return py::float_(setting).cast<double>();
    support::raise(PyExc_TypeError,
                   std::string("'") + op + "' not supported between instances of 'int' and '" +
                       support::str_text(py::type::handle_of(setting).attr("__name__")) + "'");
}

// The list of names passed as columns fixes the column order to the vector's order.
py::object make_frame(const std::vector<std::pair<const char*, py::object>>& columns,
                      const py::object& index) {
    py::dict data;
    py::list names;
    for (const auto& [name, values] : columns) {
        data[name] = values;
        names.append(name);
    }
    return support::lazy_attr<"pandas", "DataFrame">()(data, py::arg("index") = index,
                                                       py::arg("columns") = names);
}

py::object take_rows(const py::object& frame, const std::vector<std::size_t>& positions) {
    py::array_t<std::int64_t> at(static_cast<py::ssize_t>(positions.size()));
    auto* out = at.mutable_data();
    for (std::size_t i = 0; i < positions.size(); ++i) out[i] = static_cast<std::int64_t>(positions[i]);
    return frame.attr("iloc")[at];
}

py::array_t<double> float_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A column is complete only when every flag is set. Values {3, 5} with flags {1, 0} give the float
// array [3.0, nan]. An empty input counts as complete and gives an empty int64 array.
py::object int_or_float_array(const std::vector<std::int64_t>& values,
                              const std::vector<std::uint8_t>& present) {
    bool complete = true;
    for (const auto flag : present) complete = complete && flag;
    if (complete) {
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    }
    std::vector<double> widened(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        widened[i] = present[i] ? static_cast<double>(values[i]) : engine::kNaN;
    return float_array(widened);
}

// A null text pointer becomes None.
py::list text_list(const std::vector<const char*>& texts) {
    py::list out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i])
            out[i] = py::str(texts[i]);
        else
            out[i] = py::none();
    }
    return out;
}

// Places are computed once over the labels and then looked up per row, so each id must be below
// labels.size().
std::vector<double> row_label_places(const std::vector<py::object>& labels,
                                     const std::vector<std::size_t>& ids) {
    const std::vector<double> places = label_places(labels);
    std::vector<double> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = places[ids[i]];
    return out;
}

}  // namespace zorv::steps::profiling

// Merging a run's segments into the store (see segment_maps.hpp).
#include "zorv_core/pipelines/steps/segment_maps.hpp"

#include "support/pyops.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

// Whether `mask` has `rows` elements; an object without a length has none.
bool covers(const py::handle& mask, std::size_t rows) {
    const Py_ssize_t size = PyObject_Size(mask.ptr());
    if (size < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) == rows;
}

// The visible map's entries that cover `rows`, then the run's.
py::dict merged_map(const py::object& store, const py::dict& run_map, std::size_t rows) {
    py::dict merged;
    if (auto visible = support::lookup(store, keys::kSegmentLabels)) {
        for (py::handle label : *visible) {
            py::object mask = (*visible)[label];
            if (covers(mask, rows)) merged[label] = mask;
        }
    }
    for (auto [label, mask] : run_map) merged[label] = mask;
    return merged;
}

// The labels of `merged`, each once: the visible list's first, then the run's, then any
// other label of the map (one the visible list lacked), each group in its own order.
py::list merged_labels(const py::object& store, const py::dict& merged, const py::list& run_labels) {
    py::dict listed;  // an ordered set
    const auto list = [&](const py::handle& label) {
        if (merged.contains(label) && !listed.contains(label)) listed[label] = py::none();
    };
    if (auto visible = support::lookup(store, keys::kAllSegmentLabels))
        for (py::handle label : *visible) list(label);
    for (py::handle label : run_labels) list(label);
    for (auto entry : merged) list(entry.first);
    return py::list(listed);
}

}  // namespace

void merge_segments(const py::object& store, const py::dict& run_map, const py::list& run_labels,
                    std::size_t rows) {
    if (run_map.empty()) return;
    py::dict merged = merged_map(store, run_map, rows);
    py::list labels = merged_labels(store, merged, run_labels);
    store.attr(keys::kSegmentLabels) = merged;
    store.attr(keys::kAllSegmentLabels) = labels;
}

}  // namespace zorv::steps

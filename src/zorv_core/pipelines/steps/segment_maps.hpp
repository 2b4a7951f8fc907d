// Merging a run's segments into the store's segment map and label list.
//
// Every step that cuts the training rows into segments (by clusters and feature levels, by
// issue trees) ends the same way: the labels and masks it made join those that the store
// chain already shows under "segment_labels" and "all_segment_labels". One helper does it,
// so every such step keeps the same three rules:
//
//   - Nothing visible is changed in place: the map and the list may belong to an ancestor
//     store (a data pipeline's, shared by every pipeline built on it), so the pipeline's own
//     store gets a new map and a new list.
//   - A visible mask joins the merge only when it has one element per current training row.
//     A pipeline built over another one's repaired data sees masks of the other length,
//     which no later step could apply; such a mask is left out, and its label with it.
//   - The list holds each label once: exactly the labels that have a mask in the merged map,
//     the visible ones in their order, then this run's new ones in the run's order. Labels
//     made again by a later run are not listed again.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace zorv::steps {

namespace py = pybind11;

// Merge a run's segments into `store`. `run_map` maps each label the run made to its mask,
// in the run's order; `run_labels` lists the same labels in the order the run lists them
// (repeats are listed once). `rows` is the number of training rows the masks cover.
//
// When `run_map` is empty nothing is written. Otherwise the store's own "segment_labels"
// becomes a new map: the visible map's entries whose mask has `rows` elements, in their
// order, then this run's entries (a label already present keeps its position and takes this
// run's mask); and its own "all_segment_labels" becomes a new list as described above.
void merge_segments(const py::object& store, const py::dict& run_map, const py::list& run_labels,
                    std::size_t rows);

}  // namespace zorv::steps

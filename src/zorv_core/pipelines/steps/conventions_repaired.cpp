// The shared step conventions for repaired data sets (see conventions.hpp).
#include <string>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

// The entry of `repaired` whose id is `id` (the newest such entry), or None.
py::object find_made(const py::object& repaired, const py::object& id) {
    // The loop runs from the last entry back to the first, so the newest entry with a matching id
    // wins; an empty list, or no match, falls through to None. An entry without an `id` attribute
    // compares as None.
    for (py::ssize_t i = py::len(repaired) - 1; i >= 0; --i) {
        py::object dataset = repaired[py::int_(i)];
        if (support::compare(support::attr_or_none(dataset, "id"), id, Py_EQ)) return dataset;
    }
    return py::none();
}

// A string is first turned into a uuid.UUID; any other object is compared as given. The search
// runs front to back, so the oldest entry with that id is returned. When nothing matches, it
// raises ValueError with the repr of the original argument.
py::object find_by_id(const py::object& repaired, const py::object& wanted) {
    py::object id = wanted;
    if (py::isinstance<py::str>(wanted)) {
        // The text of an id in any of the forms uuid.UUID reads.
        try {
            id = support::lazy_attr<"uuid", "UUID">()(wanted);
        } catch (py::error_already_set& error) {
            // Only a ValueError from uuid.UUID means an unreadable id; any other error propagates
            // unchanged.
            if (!error.matches(PyExc_ValueError)) throw;
            id = py::none();
        }
    }
    // An id of None skips the search and goes straight to the ValueError.
    if (!id.is_none())
        for (py::handle dataset : repaired)
            if (support::compare(dataset.attr("id"), id, Py_EQ))
                return py::reinterpret_borrow<py::object>(dataset);
    support::raise(PyExc_ValueError, "There is no repaired dataset with the id " +
                                         support::repr_text(wanted) + " in the pipeline store");
}

// The index goes straight to the object's own subscripting, so its rules for negative indices and
// index types apply. Only an IndexError is rewritten into a message with the store's length; other
// errors, such as a TypeError, propagate.
py::object find_by_index(const py::object& repaired, const py::object& index) {
    try {
        return repaired[index];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_IndexError)) throw;
        support::raise(PyExc_IndexError, "There is no repaired dataset at index " +
                                             support::repr_text(index) + ": the pipeline store holds " +
                                             std::to_string(py::len(repaired)));
    }
}

}  // namespace

py::object dataset_made_by_last_run(const py::object& pipeline, const py::object& repaired) {
    const py::object made = made_by_last_run(pipeline);
    // Without a record of what the last run made, the result is None and `repaired` is not
    // searched.
    return made.is_none() ? py::object(py::none()) : find_made(repaired, made);
}

std::optional<py::object> run_repaired_dataset(const py::object& log, const py::object& repaired,
                                               const char* empty_message, const py::object& named) {
    // A dataset named by id or index takes precedence. No store is passed, so only `named` can
    // make repaired_dataset_for return a dataset here.
    const py::object chosen = repaired_dataset_for(named, repaired, py::none());
    if (!chosen.is_none()) return chosen;
    // With nothing named, the newest entry is used; guarded_read is handed the IndexError of an
    // empty list together with empty_message.
    return guarded_read(log, empty_message, PyExc_IndexError, [&] { return repaired[py::int_(-1)]; });
}

py::object kpi_dataset(const py::object& store) {
    // No dataset is named, but the store is passed, so repaired_dataset_for decides from the store
    // alone.
    return repaired_dataset_for(py::none(), store.attr(keys::kRepairedDatasets), store);
}

std::optional<py::object> choose_repaired_dataset(const py::object& step, const py::object& log,
                                                  const py::object& pipeline, const char* missing_message,
                                                  const char* empty_message) {
    const py::object store = pipeline.attr("store");
    const auto repaired = guarded_read(log, missing_message, PyExc_AttributeError,
                                       [&] { return store.attr(keys::kRepairedDatasets); });
    // The store has no repaired list: guarded_read has already been handed missing_message.
    if (!repaired) return std::nullopt;
    py::object named = py::none();
    // When a step sets both `repaired_dataset_id` and `repaired_dataset_index`, the id wins and
    // the index is never read.
    if (const py::object id = step.attr("repaired_dataset_id"); !id.is_none())
        named = find_by_id(*repaired, id);
    else if (const py::object index = step.attr("repaired_dataset_index"); !index.is_none())
        named = find_by_index(*repaired, index);
    return run_repaired_dataset(log, *repaired, empty_message, named);
}

}  // namespace zorv::steps

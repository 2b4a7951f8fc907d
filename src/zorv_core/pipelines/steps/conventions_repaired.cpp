// The shared step conventions for repaired data sets (see conventions.hpp).
#include <string>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

// The pipeline attribute that holds the count taken at the start of its run.
constexpr const char* kRepairedAtRunStart = "_repaired_datasets_at_run_start";
// The id of the data set the run made, once a step has asked for it. An id rather than the
// data set itself, so that a pickled pipeline does not carry the data set's arrays.
constexpr const char* kRepairedByRun = "_repaired_dataset_of_run";
// The id of the data set a resampling step appended in the pipeline's run.
constexpr const char* kAppendedByRun = "_repaired_dataset_appended";

// The entry of `repaired` whose id is `id` (the newest such entry), or None.
py::object find_made(const py::object& repaired, const py::object& id) {
    for (py::ssize_t i = py::len(repaired) - 1; i >= 0; --i) {
        py::object dataset = repaired[py::int_(i)];
        if (support::compare(support::attr_or_none(dataset, "id"), id, Py_EQ)) return dataset;
    }
    return py::none();
}

// The pipeline's repair phase when that is a pipeline, else None.
py::object repair_phase(const py::object& pipeline) {
    py::object phase = support::attr_or_none(pipeline, "repair_pipeline");
    if (phase.is_none() || !py::isinstance(phase, module_attr("pipeline", "Pipeline"))) return py::none();
    return phase;
}

// Whether the pipeline's repair phase is a pipeline whose last run ended FAILED.
bool repair_phase_failed(const py::object& pipeline) {
    const py::object phase = repair_phase(pipeline);
    if (phase.is_none()) return false;
    return support::compare(phase.attr("state"), module_attr("pipeline", "PipelineState").attr("FAILED"),
                            Py_EQ);
}

// The pipeline on which the resampling steps of the pipeline's run note their data set: its
// repair phase when that is a pipeline, else the pipeline itself (a repair step of its own).
py::object noting_pipeline(const py::object& pipeline) {
    py::object phase = repair_phase(pipeline);
    return phase.is_none() ? pipeline : phase;
}

py::object find_by_id(const py::object& repaired, const py::object& wanted) {
    py::object id = wanted;
    if (py::isinstance<py::str>(wanted)) {
        // The text of an id in any of the forms uuid.UUID reads.
        try {
            id = support::lazy_attr<"uuid", "UUID">()(wanted);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
            id = py::none();
        }
    }
    if (!id.is_none())
        for (py::handle dataset : repaired)
            if (support::compare(dataset.attr("id"), id, Py_EQ))
                return py::reinterpret_borrow<py::object>(dataset);
    support::raise(PyExc_ValueError, "There is no repaired dataset with the id " +
                                         support::repr_text(wanted) + " in the pipeline store");
}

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

void record_repaired_count(const py::object& pipeline) {
    const auto repaired = support::lookup(pipeline.attr("store"), keys::kRepairedDatasets);
    pipeline.attr(kRepairedAtRunStart) = py::int_(repaired ? py::len(*repaired) : 0);
    pipeline.attr(kRepairedByRun) = py::none();
    noting_pipeline(pipeline).attr(kAppendedByRun) = py::none();
}

void record_appended_dataset(const py::object& pipeline, const py::object& dataset) {
    pipeline.attr(kAppendedByRun) = dataset.attr("id");
}

RunDataset dataset_made_by_run(const py::object& pipeline, const py::object& repaired) {
    RunDataset run{false, py::none()};
    const py::object start = support::attr_or_none(pipeline, kRepairedAtRunStart);
    if (start.is_none()) return run;
    run.recorded = true;
    if (const py::object made = support::attr_or_none(pipeline, kRepairedByRun); !made.is_none()) {
        run.dataset = find_made(repaired, made);
        return run;
    }
    if (repair_phase_failed(pipeline)) return run;
    if (const py::object noted = support::attr_or_none(noting_pipeline(pipeline), kAppendedByRun);
        !noted.is_none())
        run.dataset = find_made(repaired, noted);
    else if (py::len(repaired) > start.cast<std::size_t>())
        run.dataset = repaired[py::int_(-1)];
    if (!run.dataset.is_none()) pipeline.attr(kRepairedByRun) = run.dataset.attr("id");
    return run;
}

py::object dataset_made_by_last_run(const py::object& pipeline, const py::object& repaired) {
    const py::object made = support::attr_or_none(pipeline, kRepairedByRun);
    return made.is_none() ? py::object(py::none()) : find_made(repaired, made);
}

std::optional<py::object> newest_repaired_dataset(const py::object& log, const py::object& pipeline,
                                                  const py::object& repaired, const char* empty_message) {
    const RunDataset run = dataset_made_by_run(pipeline, repaired);
    if (run.recorded) {
        if (run.dataset.is_none())
            support::raise(PyExc_RuntimeError,
                           "This run of the pipeline made no repaired dataset: its repair phase "
                           "failed or appended none, so there is nothing of its own to work on");
        return run.dataset;
    }
    return guarded_read(log, empty_message, PyExc_IndexError, [&] { return repaired[py::int_(-1)]; });
}

std::optional<py::object> choose_repaired_dataset(const py::object& step, const py::object& log,
                                                  const py::object& pipeline, const char* missing_message,
                                                  const char* empty_message) {
    const py::object store = pipeline.attr("store");
    const auto repaired = guarded_read(log, missing_message, PyExc_AttributeError,
                                       [&] { return store.attr(keys::kRepairedDatasets); });
    if (!repaired) return std::nullopt;
    const py::object id = step.attr("repaired_dataset_id");
    if (!id.is_none()) return find_by_id(*repaired, id);
    const py::object index = step.attr("repaired_dataset_index");
    if (!index.is_none()) return find_by_index(*repaired, index);
    return newest_repaired_dataset(log, pipeline, *repaired, empty_message);
}

}  // namespace zorv::steps

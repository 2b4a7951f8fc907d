// The conventions every step follows, written once.
//
// A step is a class built with `step_class` (base `Step`, so `abc.ABCMeta` is its
// metaclass); its constructor keeps its arguments as attributes (`keeps_arguments`), and all
// work happens in `execute(log, pipeline)`, which reads its inputs from the pipeline's store
// and a few pipeline members and writes its results back into the store under the keys of
// store_keys.hpp. The helpers below are the shared parts of that work:
//
//   keeps_arguments(param("a"), param("b", 1))
//                                 a constructor that stores its arguments as given, each
//                                 parameter written once with its default and declared type
//   record_thresholds(...)        the threshold register: (step, setting, value) triples
//   add_tag(...)                  a tag through the pipeline, appended on every run
//   guarded_read(...)             an input a step checks: one message at exception level,
//                                 logged from inside the handler, and the step returns
//   check_model(...)              a model argument that is no Model refused, saying what to pass
//   model_is_fitted(...)          whether a model holds a fitted estimator
//   route_metrics(...)            the three metric lists, routed by each function's __name__
//   store_metric_lists(...)       those lists under the pipeline's name in the shared maps
//   run_repaired_dataset(...)     the repaired data set a step works on (the rule itself is
//                                 repaired_dataset_for, beside the run frames)
//   kpi_dataset(...)              ... and the one the debias KPIs measure
//   dataset_made_by_last_run(...) ... and, after a debias run, the one it measured
//   choose_repaired_dataset(...)  the repaired data set a step works on: by id, by index, or
//                                 the one made on behalf of its run (else the newest)
//
// Rules every step keeps: a guard catches only the one kind of error it names and covers
// only the read it names, never the work done with what it read (a fit or a prediction);
// a handler meant for "any error" catches Exception, never KeyboardInterrupt or SystemExit;
// the step logs only through the `log` it is handed.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"

namespace zorv::steps {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Classes and constructors.

// A step class of `module`: base `zorv_core.pipeline.Step`, help text `doc` (none: no text).
support::ClassBuilder step_class(py::handle module, const char* name, const char* doc = nullptr);

using support::param;

// A test of one argument, given the argument and its parameter's name; it raises to refuse it.
using ArgumentCheck = void (*)(const py::object& value, const char* parameter);

// How a step keeps one argument: as the attribute of another name than its parameter's
// (`attribute`), or, when the argument is false (None, an empty list), as a new object that
// `fresh()` makes for every step, or once `check` has accepted it.
template <typename Param>
struct Kept : Param {
    const char* attribute = nullptr;
    py::object (*fresh)() = nullptr;
    ArgumentCheck check = nullptr;
};

// `parameter` kept as the attribute `attribute`.
template <typename Param>
Kept<Param> kept_as(Param parameter, const char* attribute) {
    return {std::move(parameter), attribute, nullptr};
}

// `parameter` kept as given unless it is false, then as what `fresh()` makes.
template <typename Param>
Kept<Param> fresh_when_false(Param parameter, py::object (*fresh)()) {
    return {std::move(parameter), nullptr, fresh};
}

// `parameter` kept as given once `check` has accepted it.
template <typename Param>
Kept<Param> checked(Param parameter, ArgumentCheck check) {
    return {std::move(parameter), nullptr, nullptr, check};
}

// Where one argument goes: the attribute, what replaces a false argument (none: nothing), and
// the test it must pass first (none: none), which names the parameter.
struct KeepRule {
    const char* attribute;
    py::object (*fresh)() = nullptr;
    ArgumentCheck check = nullptr;
    const char* parameter = nullptr;
};

template <typename Param>
KeepRule keep_rule(const Param& parameter) {
    return {parameter.name};
}

template <typename Param>
KeepRule keep_rule(const Kept<Param>& parameter) {
    return {parameter.attribute ? parameter.attribute : parameter.name, parameter.fresh, parameter.check,
            parameter.name};
}

// Set `rule.attribute` of `self` to `value`, or to a fresh object for a false value when the
// rule makes one.
void keep_argument(const py::object& self, const KeepRule& rule, py::object value);

// One constructor argument: any object.
template <std::size_t>
using Argument = py::object;

template <std::size_t... I>
auto keeper(std::array<KeepRule, sizeof...(I)> rules, std::index_sequence<I...>) {
    return [rules](py::object self, Argument<I>... values) { (keep_argument(self, rules[I], values), ...); };
}

// A step's constructor, for `ClassBuilder::init`: it stores each argument, unchanged and as
// the same object, as the attribute of its parameter's name, in parameter order, and does
// nothing else; `kept_as`, `fresh_when_false` and `checked` name the exceptions. Each parameter is
// written once, with its default and declared type:
//
//     step_class(m, "FitSegmentStep", "Help text.")
//         .init(keeps_arguments(param("model").typed(model_class),
//                               fresh_when_false(param("fit_metrics", py::none()),
//                                                &new_metric_list<"accuracy">),
//                               param("train_model_segment", false)),
//               "Help text of the constructor.")
template <typename... Params>
auto keeps_arguments(Params... params) {
    return support::constructor(keeper({keep_rule(params)...}, std::index_sequence_for<Params...>{}),
                                std::move(params)...);
}

// The declared types of the step constructors' parameters: `list`,
inline py::object list_type() { return support::lazy_attr<"builtins", "list">(); }

// and `typing.List[typing.Callable]`.
inline py::object list_of_callables() {
    return support::lazy_attr<"typing", "List">()[support::lazy_attr<"typing", "Callable">()];
}

// A new list holding the metric function `name` of the metrics module.
py::object metric_list(const char* name);

// `metric_list(Name)`, for `fresh_when_false`: a step built without metrics gets a list of
// its own.
template <support::Literal Name>
py::object new_metric_list() {
    return metric_list(Name.value);
}

// ---------------------------------------------------------------------------------------
// The threshold register and tags.

struct Setting {
    const char* name;
    py::object value;
};

// Make sure the store chain shows a "thresholds" list (a new one in the pipeline's own store
// when none does), then append one (step_name, setting, value) triple per setting, in order.
// Call it first in `execute`, before any input is read, so a step that then stops on a
// missing input has still recorded its settings.
void record_thresholds(const py::object& pipeline, const char* step_name,
                       std::initializer_list<Setting> settings);

// Append `tag` to the pipeline's tags (duplicates stay).
void add_tag(const py::object& pipeline, const char* tag);

// The profiling steps' default `group_threshold`: a segment of fewer training rows is a
// "low_volume_group".
inline constexpr int kGroupThreshold = 1000;

// ---------------------------------------------------------------------------------------
// Guarded reads and logging.

// `log.exception(message)` while `error` is the exception being handled, as a Python
// `except` block would call it: the record is at error level and carries the error and its
// traceback.
void log_exception(const py::object& log, const char* message, py::error_already_set& error);

// Run `read` (one lookup: a store entry, the pipeline's model, an element of a list). When
// it raises `kind` (PyExc_AttributeError, PyExc_IndexError), log `message` at exception
// level from inside the handler and return nothing; any other error passes. Only `read` is
// guarded: do the work with its value outside.
template <typename Read>
std::optional<py::object> guarded_read(const py::object& log, const char* message, PyObject* kind,
                                       Read&& read) {
    try {
        return py::object(std::forward<Read>(read)());
    } catch (py::error_already_set& error) {
        if (!error.matches(kind)) throw;
        log_exception(log, message, error);
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------
// Models.

// Refuse, with a TypeError naming `parameter` and what to pass instead, a `model` that is not
// a Model: neither an instance of it or of a subclass nor an object of the caller's own with a
// Model's attributes (model_fitted, model_architecture). An estimator given as it is, or a
// class, would otherwise fail at the first read of model_fitted.
void check_model(const py::object& model, const char* parameter);

// Whether `model.model_fitted` holds an estimator (neither None nor any other false value, nor
// one whose truth test raises).
bool model_is_fitted(const py::object& model);

// The model of `holder` (a pipeline, through its get_model), fitted on `train`'s training
// rows when it is not fitted yet (info `fitting` first). When the lookup of the model or of
// its model_fitted raises AttributeError, `missing` is logged at exception level and there
// is no model. Only the lookup is guarded: an error of the fit itself is the fit's.
std::optional<py::object> fitted_model(const py::object& log, const py::object& holder,
                                       const py::object& train, const char* missing, const char* fitting);

// Fit `model` on `x` and `y` as the fitting steps do: an unfitted model is fitted (info
// "Fitting model"), a fitted one again only when `refit` is true (info "Refitting model").
void fit_when_needed(const py::object& log, const py::object& model, bool refit, const py::object& x,
                     const py::object& y);

// ---------------------------------------------------------------------------------------
// Metrics.

// The eight keywords every metric call receives.
struct MetricInputs {
    py::object pred, label, protected_, data;
    py::object bias_params;  // its four values are handed on
};

// The three result lists of one measurement: each holds whole one-entry result maps, in the
// order of the metric list.
struct MetricLists {
    py::list computed, protected_, diff;
};

// Call every metric of `metrics`, in list order, into the lists its `__name__` routes it
// to: computed (the metric itself) unless it is equal_opportunity, equal_odds_tpr or
// equal_odds_tnr; protected (metric_protected) unless it is individual_fairness_cf; diff
// (metric_diff) unless it is accuracy, true_pos_rate, true_neg_rate or
// individual_fairness_cf. Errors of the metrics pass.
MetricLists route_metrics(const py::object& metrics, const MetricInputs& inputs);

// Set the entries under `pipeline_name` of the store maps computed_metrics,
// protected_metrics and diff_metrics, in this order, read through the store chain.
void store_metric_lists(const py::object& store, const py::object& pipeline_name, MetricLists lists);

// ---------------------------------------------------------------------------------------
// Repaired data sets.

// Which repaired data set a step takes is decided by one function beside the run frames
// (`repaired_dataset_for` in zorv_core/pipeline.hpp, with its order of precedence); these
// read the step's settings and the store for it.

// The data set that the last debias run of `pipeline` measured (made_by_last_run), found in
// `repaired`; None when that run had none (or the pipeline has not run).
py::object dataset_made_by_last_run(const py::object& pipeline, const py::object& repaired);

// The repaired data set a step works on (`repaired_dataset_for`, `named` being the one the
// step names, None when it names none); outside any debias run, for an empty `repaired`,
// `empty_message` at exception level and nothing.
std::optional<py::object> run_repaired_dataset(const py::object& log, const py::object& repaired,
                                               const char* empty_message,
                                               const py::object& named = py::none());

// The data set the debias KPIs measure, seen from `store` (`repaired_dataset_for`).
py::object kpi_dataset(const py::object& store);

// The repaired data set a step chooses with its settings `repaired_dataset_id` and
// `repaired_dataset_index`, each tested against None (index 0 is the oldest data set):
// the id matches a data set's `id` (the UUID or its text) and wins when both are set; the
// index selects by list position, as a list index does; with neither, the default of
// `run_repaired_dataset`. A store chain without repaired_datasets logs `missing_message`
// at exception level and gives nothing. An id or index that matches no data set raises
// (ValueError, IndexError), so the run fails instead of measuring another data set.
std::optional<py::object> choose_repaired_dataset(const py::object& step, const py::object& log,
                                                  const py::object& pipeline, const char* missing_message,
                                                  const char* empty_message);

}  // namespace zorv::steps

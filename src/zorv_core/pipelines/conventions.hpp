// The conventions every pipeline class follows, written once (the pipelines' counterpart of
// steps/conventions.hpp).
//
// A pipeline is a class built with `pipeline_class` (base `Pipeline`, its `TYPE`, its help
// text). Its constructor sets its own attributes and store defaults and then calls
// `init_base`, the one path into the Pipeline constructor. Getters that hand out a store
// entry are declared by name and key (`store_getters`), and members that several classes
// share come as groups applied in the builder's chain:
//
//     pipeline_class(m, "DataPipeline", "data", kDoc)
//         .init(support::constructor(&data_pipeline_init,
//                                    support::none_param("dataset_loader").typed(loader_type), ...,
//                                    support::none_param("model").typed(model_type()), ...),
//               kInitDoc)
//         .apply(store_getters({{"get_dataset", keys::kDataset, "The store's data set."}}))
//         .apply(model_getters)
//         .build();
//
// Each constructor parameter is written once, with its default and declared type; the body's
// `py::kwargs` parameter takes the keywords passed on to the base. A constructor's own help
// text says what its parameters do; the signature line above it is generated from the
// parameters, so it is never written by hand.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "support/classes.hpp"

namespace zorv::pipelines {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Classes and the base constructor.

// A pipeline class of `module`: base `zorv_core.pipeline.Pipeline`, class attribute `TYPE`
// = `type`, help text `doc`.
support::ClassBuilder pipeline_class(py::handle module, const char* name, const char* type, const char* doc);

// A keyword that a pipeline class passes to the base constructor itself.
struct BaseKeyword {
    const char* name;
    py::object value;
};

// `Pipeline.__init__(self, **named, **further)`, where `further` holds the caller's keywords
// that the class does not name itself. The rules are the ones a Python subclass calling
// `super().__init__(...)` gets from the interpreter: a keyword of `further` that the class
// passes itself is the interpreter's TypeError for a keyword given twice, and a keyword the
// base does not take is refused as the base refuses it. A pipeline built on another
// (`parent_pipeline`, given by the class or the caller) without a `project` (none given, or
// None) belongs to that pipeline's project.
void init_base(const py::object& self, std::initializer_list<BaseKeyword> named, const py::kwargs& further);

// ---------------------------------------------------------------------------------------
// Declared parameter types.

// `Pipeline`, `Store`, `Model`; `List[Callable]` (a metric list); `List[Union[Pipeline,
// Step]]` (a plan).
py::object pipeline_type();
py::object store_type();
py::object model_type();
py::object metrics_type();
py::object plan_type();

// ---------------------------------------------------------------------------------------
// Getters.

// A getter of a store entry: the method `name` returns the entry `key` of the pipeline's store
// (of the store of the pipeline held in the attribute `holder`, when one is named), read
// through the store chain at call time: the stored object itself, never a copy.
struct StoreGetter {
    std::string name;
    const char* key;
    std::string doc;
    const char* holder = nullptr;
};

// A group of members, added by `builder.apply(group)`.
using Group = std::function<void(support::ClassBuilder&)>;

// The getters `getters`, in the order given.
Group store_getters(std::initializer_list<StoreGetter> getters);

// The store entry `key` of `pipeline`.
py::object store_entry(const py::object& pipeline, const char* key);

// `auto_debias()`, which does nothing and returns None.
void auto_debias(support::ClassBuilder& builder);

// The data set that `store` shows through its chain; a RuntimeError naming the pipeline
// `owner` (a name) when no store of the chain holds one, with the reason and what works: the
// pipeline went through pickle, which keeps no data set, or its store was replaced by one
// that does not read through to its data pipeline's (it ran as a phase of another pipeline).
py::object data_set_of(const py::object& store, const py::object& owner);

// `_check_before_run()` of a pipeline whose steps read the data set through its store chain:
// a RuntimeError, so the run ends FAILED at once saying why, when no store of the chain holds
// one (the pipeline it is built on went through pickle, which keeps no data set).
void needs_a_data_set(support::ClassBuilder& builder);

// Raises ValueError when the bias parameters do not fit the labels and protected values of
// the data set's training and validation rows (bias_values::check): a group value or an
// outcome label that no row holds leaves the metrics nothing to measure, and a third label
// makes the model a classifier of more than two outcomes. Nothing is checked for `loader`'s
// own initial data set with its own bias parameters, which the loader checked. A refusal says
// that the data set holds codes and what to pass instead where that shows: beside the loader
// whose data set it is (with encoders), or where a text is asked of a column of numbers.
void check_bias_values(const py::object& dataset, const py::object& bias_params, const py::object& loader);

// Raises ValueError when feature columns of the data set hold texts, which the models and the
// bias statistics cannot use (continuous columns of a table read with dtype=str, columns left
// uncoded without EncodeLabels): the loader's warning about them, naming them and saying what
// to do, so that a run ends FAILED at once rather than where a model or a statistic meets them
// (a model would read texts of numbers as numbers, and fail on any other text).
void check_feature_texts(const py::object& dataset);

// `_check_before_run()` of a pipeline whose steps measure the groups and outcomes of its data
// set: the data set as needs_a_data_set finds it, then the store's bias parameters against it
// (check_bias_values, the loader being the parent pipeline's), so that bias values that match
// no row end the run FAILED, saying so, rather than measuring nothing, and its feature
// columns (check_feature_texts).
void checks_its_groups(support::ClassBuilder& builder);

// `get_debias_params_by_key(key)`, which does nothing and returns None, for the pipelines
// that have no debias parameters of their own to look up.
void no_debias_params_by_key(support::ClassBuilder& builder);

// The getters of a pipeline that holds a model, in this order: get_model_architecture,
// get_model_fit, get_model, auto_debias.
void model_getters(support::ClassBuilder& builder);

// The segment lookups of the pipelines that report an identification, read from the
// pipeline's store: get_identify_segment_all_labels(), the list of every segment label (an
// AttributeError "there is no mask available for the segment" without one), and
// get_identify_segment_by_label(name), the training rows (x, y, protected) of the store's
// data set under the mask of segment `name` (a ValueError for a label that is not listed).
// Their help texts are `all_labels_doc` and `by_label_doc`.
Group segment_getters(const char* all_labels_doc, const char* by_label_doc);

// ---------------------------------------------------------------------------------------
// Where the metrics stored for a run come from.

// Declares that the class computes no metrics of its own: the metrics stored for a run of one
// of its pipelines are those of its nearest ancestor (following `parent`) of the package's
// class `ancestor`. Without it a pipeline's stored metrics are its own.
Group metrics_of_nearest(const char* ancestor);

// The `ancestor` that the first class declared with `metrics_of_nearest` of which `pipeline`
// is an instance names; nullptr when there is none.
const char* metrics_source(const py::object& pipeline);

// ---------------------------------------------------------------------------------------
// Construction helpers.

// A step class of zorv_core.pipelines.steps.
py::object step(const char* name);

// The given store when truthy; else a new store reading through to `parent`'s store when
// `parent` is truthy; else a new store without parent.
py::object pipeline_store(const py::object& store, const py::object& parent);

// `set_default` on `store` with a new empty list for each key of `lists` (for
// repaired_datasets, the list that notes who appends: `new_repaired_datasets`), then a new
// empty map for each key of `maps`, in order: only the names no store of the chain shows are
// created, so a chain shares its ancestors' containers.
void set_store_defaults(const py::object& store, std::initializer_list<const char*> lists,
                        std::initializer_list<const char*> maps);

// The model the caller gave as `parameter`, or a new DefaultRandomForestClassifier where none
// was given (a false value; an object whose truth test raises was given). A given object that
// is no Model is refused (steps::check_model).
py::object model_or_default(const py::object& model, const char* parameter);

// The pipeline's `model` (model_or_default) and `metrics` (`metrics` when truthy, else a new
// list holding true_pos_rate).
void set_model_and_metrics(const py::object& self, const py::object& model, const py::object& metrics);

// The fit of a model on `dataset`'s training rows, refitting a fitted one.
py::object fit_step(const py::object& dataset);

// The measurement of the model on `dataset`'s validation rows with `bias_params` and
// `metrics` (the list itself), predicting afresh.
py::object measure_step(const py::object& dataset, const py::object& bias_params, const py::object& metrics);

// Logged at warning level, once, when the pipeline's model is already fitted.
void warn_when_fitted(const py::object& self);

}  // namespace zorv::pipelines

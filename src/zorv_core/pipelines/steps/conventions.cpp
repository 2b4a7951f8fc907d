// The shared step conventions (see conventions.hpp).
#include "zorv_core/pipelines/steps/conventions.hpp"

#include <array>
#include <string>
#include <string_view>

#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

// Implements the shared step conventions declared beside it: step classes built on pipeline.Step,
// constructors that keep their arguments, the threshold register and tags, exception logging,
// model checks and fitting, and metric routing. A step's execute typically records its thresholds
// first, then reads its inputs through guarded_read (which logs through log_exception), gets a
// model through fitted_model or fit_when_needed, and measures it with route_metrics before
// store_metric_lists writes the three lists. Every effect goes through the pipeline, its store or
// the given log; the file keeps no state of its own.
support::ClassBuilder step_class(py::handle module, const char* name, const char* doc) {
    support::ClassBuilder builder(module, name, doc);
    builder.base(module_attr("pipeline", "Step"));
    return builder;
}

// The check sees the argument as given, before any replacement, so a check also judges a false
// value; only a false value is replaced, e.g. BinningStep given [] keeps a new [0, 0.1, ..., 0.9].
void keep_argument(const py::object& self, const KeepRule& rule, py::object value) {
    if (rule.check) rule.check(value, rule.parameter);
    if (rule.fresh && !support::truthy(value)) value = rule.fresh();
    self.attr(rule.attribute) = std::move(value);
}

// A new list on each call, so steps built without metrics never share one list.
py::object metric_list(const char* name) {
    py::list metrics;
    metrics.append(module_attr("metrics", name));
    return metrics;
}

void record_thresholds(const py::object& pipeline, const char* step_name,
                       std::initializer_list<Setting> settings) {
    py::object store = pipeline.attr("store");
    // set_default makes sure the list exists before it is extended; with settings {"a", 1} and
    // {"b", 2} for step "X", ("X", "a", 1) and then ("X", "b", 2) are appended in one extend call.
    store.attr("set_default")(keys::kThresholds, py::list());
    py::list triples;
    for (const Setting& setting : settings)
        triples.append(py::make_tuple(step_name, setting.name, setting.value));
    store.attr(keys::kThresholds).attr("extend")(triples);
}

void add_tag(const py::object& pipeline, const char* tag) { pipeline.attr("add_tag")(tag); }

namespace {

// Makes an exception the one being handled (what `sys.exc_info()` returns) for its lifetime,
// then restores the previous one.
class Handling {
public:
    // PyErr_GetHandledException hands back a new reference (or null), which the destructor
    // releases after putting the previous exception back.
    explicit Handling(PyObject* exception) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception);
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

}  // namespace

void log_exception(const py::object& log, const char* message, py::error_already_set& error) {
    py::object exception = error.value();
    // The traceback belongs on the exception, where logging reads it.
    const auto own = py::reinterpret_steal<py::object>(PyException_GetTraceback(exception.ptr()));
    const py::object& trace = error.trace();
    // A traceback already on the exception is kept; the error's traceback is attached only when
    // the exception has none and the error holds a real one, and a failure to attach it raises
    // that new error instead of logging.
    if (!own && trace && !trace.is_none() && PyException_SetTraceback(exception.ptr(), trace.ptr()) < 0)
        throw py::error_already_set();
    // Lives until the function returns, so log.exception reads this exception from sys.exc_info as
    // an except block would.
    Handling handling(exception.ptr());
    log.attr("exception")(message);
}

namespace {

// What `given` is and what to pass instead, as it is not a Model: the estimator wrapped, an
// instance of the class given, or a preset.
std::string model_advice(const py::object& given, const char* parameter, const py::object& model_class) {
    const std::string as = std::string(parameter) + "=";
    // For a class: Model itself, a Model subclass (the zorv_core hint only when it shares Model's
    // module) or a class with fit, e.g. a class named Est with fit gives "not the class Est: wrap
    // an instance of it, as in model=zorv_core.Model(Est())".
    if (py::isinstance<py::type>(given)) {
        const std::string name = support::str_text(given.attr("__name__"));
        if (given.is(model_class))
            return "not the class Model: wrap the estimator, as in " + as + "zorv_core.Model(estimator)";
        // The presets are built without arguments.
        if (support::truthy(support::lazy_attr<"builtins", "issubclass">()(given, model_class)))
            return "not the class " + name + ": pass an instance of it" +
                   (support::attr_or_none(given, "__module__").equal(model_class.attr("__module__"))
                        ? ", as in " + as + "zorv_core." + name + "()"
                        : "");
        if (support::lookup(given, "fit"))
            return "not the class " + name + ": wrap an instance of it, as in " + as + "zorv_core.Model(" +
                   name + "())";
    }
    // (named as Python's own messages name a type: "must be str, not int")
    const std::string type = support::str_text(py::type::of(given).attr("__name__"));
    // An instance with fit is an estimator to wrap; anything else, including a class with no fit,
    // gets the preset advice.
    if (!py::isinstance<py::type>(given) && support::lookup(given, "fit"))
        return "not " + type + ": wrap the estimator, as in " + as + "zorv_core.Model(estimator)";
    return "not " + type + ": pass a preset, as in " + as +
           "zorv_core.DefaultRandomForestClassifier(), or an estimator wrapped, as in " + as +
           "zorv_core.Model(estimator)";
}

}  // namespace

void check_model(const py::object& model, const char* parameter) {
    const py::object& model_class = package_lazy([] { return module_attr("model", "Model"); });
    if (py::isinstance(model, model_class)) return;
    // An object of the caller's own that carries a Model's attributes is taken as one.
    if (!py::isinstance<py::type>(model) &&
        (support::lookup(model, "model_fitted") || support::lookup(model, "model_architecture")))
        return;
    // check_model(3, "model") raises "model must be a zorv_core Model, not int: pass a preset,
    // ...".
    throw py::type_error(std::string(parameter) + " must be a zorv_core Model, " +
                         model_advice(model, parameter, model_class));
}

// An estimator whose truth test cannot tell (an unfitted scikit-learn ensemble) is not trained.
bool model_is_fitted(const py::object& model) {
    return support::truthy_or(model.attr("model_fitted"), false);
}

void fit_when_needed(const py::object& log, const py::object& model, bool refit, const py::object& x,
                     const py::object& y) {
    // An unfitted model is fitted whatever `refit` says; `refit` only matters once model_fitted is
    // true.
    if (!model_is_fitted(model)) {
        log.attr("info")("Fitting model");
    } else if (refit) {
        log.attr("info")("Refitting model");
    } else {
        return;
    }
    model.attr("fit")(x, y);
}

namespace {

// Bit flags, so kAll is 7; an exception entry lists the routes a metric takes, e.g.
// equal_opportunity is 6 (protected and diff) and skips computed.
enum Route : unsigned { kComputed = 1, kProtected = 2, kDiff = 4, kAll = kComputed | kProtected | kDiff };

struct Exception {
    std::string_view name;
    unsigned routes;
};

// The metrics that skip one or more of the lists; every other function enters all three.
constexpr std::array kRouteExceptions = {
    Exception{"equal_opportunity", kProtected | kDiff}, Exception{"equal_odds_tpr", kProtected | kDiff},
    Exception{"equal_odds_tnr", kProtected | kDiff},    Exception{"individual_fairness_cf", kComputed},
    Exception{"accuracy", kComputed | kProtected},      Exception{"true_pos_rate", kComputed | kProtected},
    Exception{"true_neg_rate", kComputed | kProtected},
};

unsigned routes_of(const py::object& name) {
    // A __name__ that is not a str, or a name not in the table, takes all three routes.
    if (!py::isinstance<py::str>(name)) return kAll;
    const auto text = name.cast<std::string>();
    for (const Exception& exception : kRouteExceptions)
        if (exception.name == text) return exception.routes;
    return kAll;
}

}  // namespace

MetricLists route_metrics(const py::object& metrics, const MetricInputs& inputs) {
    // The keywords, including the four bias_params values, are read once, before any metric runs,
    // and the same dict is passed to every call.
    py::dict kwargs;
    kwargs["pred"] = inputs.pred;
    kwargs["label"] = inputs.label;
    kwargs["protected"] = inputs.protected_;
    kwargs["data"] = inputs.data;
    for (const char* value :
         {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        kwargs[value] = inputs.bias_params.attr(value);

    const py::object metric_protected = module_attr("metrics", "metric_protected");
    const py::object metric_diff = module_attr("metrics", "metric_diff");
    MetricLists lists;
    for (py::handle item : metrics) {
        const auto metric = py::reinterpret_borrow<py::object>(item);
        const unsigned routes = routes_of(metric.attr("__name__"));
        if (routes & kComputed) lists.computed.append(metric(**kwargs));
        if (routes & kProtected) lists.protected_.append(metric_protected(metric, **kwargs));
        if (routes & kDiff) lists.diff.append(metric_diff(metric, **kwargs));
    }
    return lists;
}

void store_metric_lists(const py::object& store, const py::object& pipeline_name, MetricLists lists) {
    // The maps are set in this order, so if a later one fails, the earlier entries stay written.
    store.attr(keys::kComputedMetrics)[pipeline_name] = std::move(lists.computed);
    store.attr(keys::kProtectedMetrics)[pipeline_name] = std::move(lists.protected_);
    store.attr(keys::kDiffMetrics)[pipeline_name] = std::move(lists.diff);
}

std::optional<py::object> fitted_model(const py::object& log, const py::object& holder,
                                       const py::object& train, const char* missing, const char* fitting) {
    bool fitted = false;
    // model_fitted is read inside the guard, so an AttributeError from it also logs `missing`; the
    // fit below is outside it, so its errors propagate.
    const auto model = guarded_read(log, missing, PyExc_AttributeError, [&] {
        py::object found = holder.attr("get_model")();
        fitted = model_is_fitted(found);
        return found;
    });
    if (model && !fitted) {
        log.attr("info")(fitting);
        model->attr("fit")(train.attr("x_train"), train.attr("y_train"));
    }
    return model;
}

}  // namespace zorv::steps

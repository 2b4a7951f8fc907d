// The estimator wrapper and the preset classifiers.
//
// The presets' estimator libraries are optional as a group: when any of the three
// estimator classes cannot be imported, all three module names are None, constructing any
// preset fails with the TypeError of calling None, and Model with a caller's own estimator
// keeps working.
#include <array>
#include <functional>
#include <optional>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/openmp_fork.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

void model_init(py::object self, py::object model_architecture, py::object model_fitted, const py::kwargs&) {
    // An estimator whose truth test cannot tell (an unfitted scikit-learn ensemble, whose length
    // counts the trees it has yet to grow) is given.
    if (!support::truthy_or(model_architecture, true))
        throw py::value_error("model_architecture must be provided");
    self.attr("model_architecture") = model_architecture;
    self.attr("model_fitted") = model_fitted;
}

// In a thread that a fork copied, fit and predict run in a thread of the process's own, where
// an estimator built on OpenMP does not wait for the parent's workers (openmp_fork.cpp).
void model_fit(py::object self, py::object x, py::object y) {
    // Stored only once fit has returned: a failed fit leaves the trained estimator as it was.
    py::object architecture = self.attr("model_architecture");
    py::object fitted = openmp_fork::call(architecture.attr("fit"), x, y);
    self.attr("model_fitted") = fitted;
}

py::object model_predict(py::object self, py::object x) {
    py::object fitted = self.attr("model_fitted");
    return openmp_fork::call(fitted.attr("predict"), x);
}

struct Preset {
    const char* class_name;
    const char* display_name;
    const char* estimator;  // the module attribute holding the estimator class
    const char* doc;
    std::function<py::dict()> settings;
};

// `from module import name`: nullopt when the module or the name cannot be imported;
// any other error of the import propagates.
std::optional<py::object> import_from(const char* module, const char* name) {
    try {
        py::object mod = py::module_::import(module);
        if (!py::hasattr(mod, name)) return std::nullopt;
        return mod.attr(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std::nullopt;
    }
}

// The estimator classes under their own names: all three, or, when one of them cannot be
// imported, none of them.
void bind_estimator_classes(py::module_& m) {
    constexpr std::array<std::array<const char*, 3>, 3> kEstimators = {{
        {"RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"},
        {"LogisticRegression", "sklearn.linear_model", "LogisticRegression"},
        {"XGBClassifier", "xgboost", "XGBClassifier"},
    }};
    std::array<py::object, kEstimators.size()> classes;
    bool available = true;
    for (std::size_t i = 0; i < kEstimators.size() && available; ++i) {
        auto cls = import_from(kEstimators[i][1], kEstimators[i][2]);
        available = cls.has_value();
        if (cls) classes[i] = *cls;
    }
    for (std::size_t i = 0; i < kEstimators.size(); ++i)
        m.attr(kEstimators[i][0]) = available ? classes[i] : py::none();
}

py::object define_model(py::module_& m) {
    return support::ClassBuilder(m, "Model", "The user-supplied model of a data set.")
        .entry("NAME", py::none())
        .init(support::constructor(&model_init, support::param("model_architecture"),
                                   support::none_param("model_fitted")),
              "Wrap `model_architecture`, the estimator to train, and `model_fitted`, the trained\n"
              "estimator (None until fit). Further keyword arguments are ignored.")
        .method("fit", &model_fit, py::arg("x"), py::arg("y"),
                "Train model_architecture on x and y and keep what its fit returns as model_fitted.")
        .method("predict", &model_predict, py::arg("x"), "The trained estimator's predictions for x.")
        .build();
}

void define_presets(py::module_& m, const py::object& model) {
    const std::array<Preset, 3> presets = {{
        {"DefaultRandomForestClassifier", "RandomForest", "RandomForestClassifier",
         "Wrapper for a seeded scikit-learn RandomForestClassifier.",
         [] {
             py::dict s;
             s["n_estimators"] = 100;
             s["min_samples_leaf"] = 3;
             s["max_features"] = 0.5;
             s["max_depth"] = 30;
             s["n_jobs"] = -1;
             s["oob_score"] = false;
             s["random_state"] = 4;
             return s;
         }},
        // use_label_encoder and silent are gone from current XGBoost; they are still passed,
        // as the preset always has, and the estimator keeps them as unused parameters.
        {"DefaultXGBoostClassifier", "XGBoost", "XGBClassifier",
         "Wrapper for a seeded XGBoost XGBClassifier.",
         [] {
             py::dict s;
             s["use_label_encoder"] = false;
             s["eval_metric"] = "logloss";
             s["random_state"] = 4;
             s["verbosity"] = 0;
             s["silent"] = true;
             return s;
         }},
        {"DefaultLogisticRegression", "LogisticRegression", "LogisticRegression",
         "Wrapper for a seeded scikit-learn LogisticRegression.",
         [] {
             py::dict s;
             s["random_state"] = 4;
             s["max_iter"] = 1000;
             return s;
         }},
    }};
    for (const Preset& preset : presets) {
        support::ClassBuilder(m, preset.class_name, preset.doc)
            .base(model)
            .entry("NAME", py::str(preset.display_name))
            .init(support::constructor([estimator = preset.estimator, settings = preset.settings](
                                           py::object self, const py::kwargs&) {
                      // Looked up on every construction, so it sees the module as it is now.
                      py::object estimator_class = module_attr("model", estimator);
                      py::object architecture = estimator_class(**settings());
                      self.attr("model_architecture") = architecture;
                      self.attr("model_fitted") = py::none();
                  }),
                  "Build the preset's estimator; keyword arguments are ignored.")
            .build();
    }
}

}  // namespace

void init_model(py::module_& m) {
    openmp_fork::define_fork_hook(m);
    openmp_fork::recognise_late_import();
    bind_estimator_classes(m);
    define_presets(m, define_model(m));
}

}  // namespace zorv

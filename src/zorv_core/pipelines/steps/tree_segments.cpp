// Cutting the training rows into segments with issue trees: GetTreeSegmentLabelStep.
//
// Per feature a proxy tree (where does the feature stand in for the protected attribute?)
// and a correlation tree (where does its correlation with the label differ between the
// groups?), then one skew tree (where does the favourable-outcome rate differ?). Every
// segment a tree reports becomes a label with its row mask. All 2F+1 trees grow on one
// frame inside one tree scope, so its columns are converted to typed data once and shared.
#include <pybind11/pybind11.h>

#include <string>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/dataset.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/segment_maps.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

constexpr const char* kTagTreeSegmentation = "IdentifyBiasSources - group by tree segmentation";

py::object tree(const char* name) { return module_attr("decisiontree", name); }

// The frame every tree of a run grows on: the training features under their names, in
// order, then the protected attribute under its own name.
py::object tree_frame(const py::object& dataset, const py::object& protected_name) {
    py::object frame =
        lazy_attr<"pandas", "DataFrame">()(dataset.attr("get_dataset_x_train")(),
                                           py::arg("columns") = dataset.attr("get_dataset_column_names")());
    support::set_item(frame, protected_name, dataset.attr("get_dataset_protected_train")());
    return frame;
}

// The configuration keys every kind of tree shares.
py::dict base_configuration(const py::object& dataset, const py::object& threshold, const py::object& encoder,
                            const py::object& bias_params) {
    py::dict config;
    config["categorical"] = listed_names(dataset.attr("get_dataset_cat_col")());
    config["continuous"] = listed_names(dataset.attr("get_dataset_cont_col")());
    config["threshold"] = threshold;
    config["encoders"] = encoder;
    for (const char* field : {"protected", "privileged", "unprivileged"})
        config[field] = bias_params.attr(field);
    return config;
}

// The correlation and skew trees also know the outcome labels.
py::dict outcome_configuration(const py::object& dataset, const py::object& threshold,
                               const py::object& encoder, const py::object& bias_params) {
    py::dict config = base_configuration(dataset, threshold, encoder, bias_params);
    config["positive_class"] = bias_params.attr("positive_outcome_label");
    config["negative_class"] = bias_params.attr("negative_outcome_label");
    return config;
}

// Add a tree's segments to the run's map: a label seen before keeps its place and takes
// the new mask.
void add_segments(py::dict& segments, const py::object& grown) {
    for (const auto& [label, mask] : support::dict_items(py::dict(grown.attr("get_segments")())))
        segments[label] = mask;
}

py::object grow(const char* kind, const py::object& frame, const py::object& y, const py::dict& config,
                const py::object& min_samples, const py::object* max_depth) {
    py::dict arguments(config);  // each tree gets its own copy of its kind's configuration
    arguments["min_samples"] = min_samples;
    if (max_depth != nullptr) arguments["max_depth"] = *max_depth;
    return tree(kind)(frame, y, **arguments);
}

void get_tree_segment_label_step_execute(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    const py::object dataset = store.attr(keys::kDataset);
    const py::object bias_params = store.attr(keys::kBiasParams);
    const py::object protected_name = bias_params.attr("protected");
    const py::object frame = tree_frame(dataset, protected_name);
    add_tag(pipeline, kTagTreeSegmentation);

    // A pipeline built from a data set and bias parameters has no encoder entry.
    const py::object encoder = store.attr("get")(keys::kEncoder, py::none());
    const py::object min_samples = self.attr("group_threshold");
    const py::object max_depth = self.attr("max_tree_depth");
    py::dict proxy = base_configuration(dataset, self.attr("proxy_threshold"), encoder, bias_params);
    py::dict correlation =
        outcome_configuration(dataset, self.attr("correlation_threshold"), encoder, bias_params);
    const py::object protected_train = dataset.attr("get_dataset_protected_train")();
    const py::object labels = dataset.attr("get_dataset_y_train")();

    py::dict segments;
    // One scope over all trees: the frame's columns are converted once for every tree.
    const tree::TreeScope scope;
    for (py::handle column : frame.attr("columns")) {
        if (support::compare(column, protected_name, Py_EQ)) continue;
        const std::string name = support::str_text(column);
        proxy["score_feature"] = column;
        correlation["score_feature"] = column;
        // Each tree goes as soon as its segments are taken: only their masks are kept.
        log.attr("info")("Checking proxy for feature " + name);
        add_segments(segments,
                     grow("ProxyIssueDecisionTree", frame, protected_train, proxy, min_samples, &max_depth));
        log.attr("info")("Checking correlation for feature " + name);
        add_segments(segments, grow("CorrelationIssueDecisionTree", frame, labels, correlation, min_samples,
                                    &max_depth));
    }

    const py::dict skew = outcome_configuration(dataset, self.attr("skew_threshold"), encoder, bias_params);
    const py::object skew_labels = dataset.attr("get_dataset_y_train")();
    log.attr("info")("Checking Skew");
    add_segments(segments, grow("SkewIssueDecisionTree", frame, skew_labels, skew, min_samples, nullptr));

    store.attr(keys::kSegmentationFunction) = "tree_segmentation";
    const std::size_t rows = py::len(skew_labels);
    if (segments.empty())
        segments["All"] =
            lazy_attr<"numpy", "ones">()(rows, py::arg("dtype") = lazy_attr<"builtins", "bool">());
    const py::list run_labels = lazy_attr<"builtins", "sorted">()(segments);
    merge_segments(store, segments, run_labels, rows);
}

}  // namespace

void define_get_tree_segment_label_step(py::module_& m) {
    step_class(m, "GetTreeSegmentLabelStep", "Step for generating cluster labels")
        .init(keeps_arguments(param("proxy_threshold", 0.5), param("skew_threshold", 0.2),
                              param("correlation_threshold", 0.2), param("group_threshold", 1000),
                              param("max_tree_depth", 5)),
              "Cut the training rows into segments with issue trees: per feature a proxy tree\n"
              "(threshold `proxy_threshold`) and a correlation tree (`correlation_threshold`), both\n"
              "at most `max_tree_depth` deep, then one skew tree (`skew_threshold`, no depth limit).\n"
              "Every tree needs `group_threshold` rows to split a node or report a segment.")
        .method("execute", &get_tree_segment_label_step_execute, py::arg("log"), py::arg("pipeline"),
                "Grow the trees on the store's training rows and add every segment they report to\n"
                "the store's segment_labels map and all_segment_labels list (as new entries of the\n"
                "pipeline's own store; each label is listed once, this run's labels sorted). When no\n"
                "tree reports a segment, the segment \"All\" holds every training row.")
        .build();
}

}  // namespace zorv::steps

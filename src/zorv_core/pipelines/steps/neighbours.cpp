// NearestNeighborsStep: the nearest training rows of every training row, found by
// scikit-learn's ball-tree search, after an optional standard scaling of the features.
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipelines/steps/conventions.hpp"
#include "zorv_core/pipelines/steps/steps.hpp"
#include "zorv_core/store_keys.hpp"

namespace zorv::steps {

namespace {

using support::lazy_attr;

// Records scale_data in the threshold register, then reads the data set's x_train through
// guarded_read, which is given the log, the message to log and the AttributeError type; when that
// read yields nothing, the step returns before storing anything under nearest_neighbors.
void nearest_neighbors_step_execute(py::object self, py::object log, py::object pipeline) {
    py::object scale_data = self.attr("scale_data");
    record_thresholds(pipeline, "NearestNeighborsStep", {{"scale_data", scale_data}});
    py::object store = pipeline.attr("store");
    // Kept as it is: sixteen blanks between "dataset" and "for".
    const auto x_train = guarded_read(
        log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep",
        PyExc_AttributeError, [&] { return store.attr(keys::kDataset).attr("x_train"); });
    if (!x_train) return;

    py::object features = *x_train;
    // Any truthy scale_data scales. The scaler is fitted on the same training rows it then
    // transforms, so each feature is centred and scaled by its own training mean and spread.
    if (support::truthy(scale_data)) {
        py::object scaler = lazy_attr<"sklearn.preprocessing", "StandardScaler">()();
        scaler.attr("fit")(features);
        features = scaler.attr("transform")(features);
    }
    // nr_neighbors is the name under which init keeps the n_neighbors argument (default 10).
    py::object search = lazy_attr<"sklearn.neighbors", "NearestNeighbors">()(
        py::arg("n_neighbors") = self.attr("nr_neighbors"), py::arg("algorithm") = "ball_tree");
    // The search is fitted and queried on the same rows, so each row normally finds itself first,
    // at distance 0, and counts as one of its own nr_neighbors.
    search.attr("fit")(features);
    // kneighbors returns (distances, indices); the pair is unpacked into two, and the stored keys
    // take them in the other order: indxs from the second item and distances from the first.
    auto found = support::unpack(search.attr("kneighbors")(features), 2);
    py::dict neighbours;
    neighbours["indxs"] = found[1];
    neighbours["distances"] = found[0];
    store.attr(keys::kNearestNeighbors) = neighbours;
}

}  // namespace

void define_nearest_neighbors_step(py::module_& m) {
    step_class(m, "NearestNeighborsStep",
               "The nearest training rows of every training row.\n"
               "\n"
               "Stores under nearest_neighbors a map with `indxs`, one row per training row listing\n"
               "the positions of its `n_neighbors` nearest training rows (itself normally first),\n"
               "and `distances`, their Euclidean distances, ascending; measured on standard-scaled\n"
               "features when `scale_data` is true.")
        .init(keeps_arguments(kept_as(param("n_neighbors", 10), "nr_neighbors"), param("scale_data", true)),
              "Keeps `n_neighbors` as `nr_neighbors` and `scale_data` as given.")
        .method("execute", &nearest_neighbors_step_execute, py::arg("log"), py::arg("pipeline"),
                "Record scale_data in the threshold register, then search the store data set's\n"
                "training rows (scaled by a StandardScaler fitted on them when scale_data is true)\n"
                "with scikit-learn's NearestNeighbors (ball tree) and store the result under\n"
                "nearest_neighbors. Without a data set, log it and return.")
        .build();
}

}  // namespace zorv::steps

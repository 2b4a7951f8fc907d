// The init function of every submodule; each fills the module object it is given.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// Declares the init functions of the package's submodules, each of which binds its names into the
// module object it is given. Require runs a submodule's init once, after marking the submodule as
// started, so an init that requires a module still being built gets it partly filled.
void init_biasparams(py::module_& m);
void init_decisiontree(py::module_& m);
void init_dataset(py::module_& m);
void init_dataset_loader(py::module_& m);
void init_metrics(py::module_& m);
// Installs the fork hook and checks for an import after a fork before anything else runs. It then
// binds the three estimator classes (all of them or None) and defines Model before the presets
// that take it as their base.
void init_model(py::module_& m);
void init_pipeline(py::module_& m);
void init_pipelines(py::module_& m);
void init_pipelines_steps(py::module_& m);
void init_pipelines_data_pipeline(py::module_& m);
void init_pipelines_debias_pipeline(py::module_& m);
void init_pipelines_evaluate_debias_pipeline(py::module_& m);
void init_pipelines_identify_pipeline(py::module_& m);
void init_pipelines_identify_pipeline_auto(py::module_& m);
void init_pipelines_repair_pipeline(py::module_& m);
void init_store(py::module_& m);
void init_transforms(py::module_& m);
void init_utils(py::module_& m);
void init_project(py::module_& m);
void init_db(py::module_& m);
void init_db_events(py::module_& m);
void init_db_models(py::module_& m);
void init_db_migrate(py::module_& m);
void init_db_serializer(py::module_& m);
void init_db_handlers(py::module_& m);
void init_saas(py::module_& m);
void init_saas_serialize(py::module_& m);
void init_testing(py::module_& m);

}  // namespace zorv

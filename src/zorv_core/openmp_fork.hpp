// OpenMP work in a process made with os.fork() (openmp_fork.cpp says why it needs care).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zorv::openmp_fork {

namespace py = pybind11;

// `kmeans.fit(data)` for the library's k-means: held to one OpenMP thread in a thread that a
// fork copied (a thread of an ancestor process), recorded as parallel work of this thread
// otherwise. Returns what fit returns.
py::object fit_kmeans(const py::object& kmeans, const py::object& data);

// `call()`, which runs `estimator`'s `method` (fit or predict). For an XGBoost model it is
// refused at once (RuntimeError) in a thread whose OpenMP workers in XGBoost's runtime stayed
// in an ancestor process, and recorded as parallel work of this thread otherwise; any other
// estimator is called as it is.
py::object estimator_call(const py::object& estimator, const char* method,
                          const std::function<py::object()>& call);

// Defines the after-fork hook that marks a forked child's thread as a copy, on `m`, and asks
// for it to be registered (from the module's init function).
void define_fork_hook(py::module_& m);

}  // namespace zorv::openmp_fork

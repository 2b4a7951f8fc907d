// Work that may run on OpenMP, in a process made with os.fork() (openmp_fork.cpp says why it
// needs care).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorv::openmp_fork {

namespace py = pybind11;

// Whether this thread is a copy that os.fork() made of a thread of the parent.
bool copied_by_fork();

// `function(*args)` in a thread of this process's own, with this thread's settings carried
// over; gives what it returned, or raises what it raised.
py::object call_in_own_thread(const py::object& function, const py::tuple& args);

// `function(args...)`, the library's work that may run on OpenMP (an estimator's fit or
// predict, k-means): in the calling thread, except in a thread that a fork copied, where it
// runs in a thread of the process's own.
template <typename... Args>
py::object call(const py::object& function, Args&&... args) {
    if (!copied_by_fork()) return function(std::forward<Args>(args)...);
    return call_in_own_thread(function, py::make_tuple(std::forward<Args>(args)...));
}

// In a process that multiprocessing made with fork and that imports the library only now, marks
// its first thread, the copy that the fork made, as the after-fork hook would have (from the
// module's init function).
void recognise_late_import();

// Defines the after-fork hook that marks a forked child's thread as a copy, on `m`, and asks
// for it to be registered (from the module's init function).
void define_fork_hook(py::module_& m);

}  // namespace zorv::openmp_fork

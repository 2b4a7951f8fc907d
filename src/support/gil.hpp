// Engine work without the interpreter lock, through one helper with one threshold.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

namespace support {

namespace py = pybind11;

// Below this many rows an engine call is done before handing the interpreter lock to another
// thread and taking it back would pay off (that costs a few microseconds and may wait for
// the other thread's switch interval): such calls keep the lock.
inline constexpr std::size_t kReleaseRows = std::size_t{1} << 14;

// `work()` over `rows` rows, without the interpreter lock when there are kReleaseRows rows
// or more. `work` must not touch Python objects.
template <typename Work>
decltype(auto) without_gil(std::size_t rows, Work&& work) {
    if (rows < kReleaseRows) return std::forward<Work>(work)();
    py::gil_scoped_release release;
    return std::forward<Work>(work)();
}

}  // namespace support

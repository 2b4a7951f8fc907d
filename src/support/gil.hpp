// Running engine work without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

namespace support {

namespace py = pybind11;

// From this many rows on, engine work runs with the GIL released so that other Python
// threads go on meanwhile; below it, releasing and taking back the GIL would cost more than
// the work.
inline constexpr std::size_t kReleaseRows = std::size_t{1} << 16;

// `work()`, with the GIL released when it covers at least kReleaseRows rows. `work` must not
// touch Python objects.
template <typename Work>
decltype(auto) without_gil(std::size_t rows, Work&& work) {
    if (rows < kReleaseRows) return std::forward<Work>(work)();
    py::gil_scoped_release release;
    return std::forward<Work>(work)();
}

}  // namespace support

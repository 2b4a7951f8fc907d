/*
 * Counts a column's distinct values with a hash set of the column's element type, treating every
 * not-a-number as one value and -0.0 as 0.0, and returns as soon as the count reaches the cap.
 */
#include "engine/distinct.hpp"

#include <cmath>
#include <type_traits>
#include <unordered_set>

namespace engine {

std::size_t count_distinct(const Column& column, std::size_t cap) {
    if (cap == 0) return 0;
    return visit(column.type, [&]<typename T>() -> std::size_t {
        std::unordered_set<T> seen;
        bool saw_nan = false;
        for (std::size_t i = 0; i < column.size; ++i) {
            T value = element<T>(column, i);
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(value)) {
                    if (saw_nan) continue;
                    saw_nan = true;
                    // The first not-a-number adds one to the count: with cap 3 and two values
                    // already seen, this returns 3.
                    if (seen.size() + 1 >= cap) return cap;
                    continue;
                }
                value += T(0);  // -0.0 becomes 0.0
            }
            // Only a newly inserted value can raise the count, so the cap is checked only when
            // insert succeeds.
            if (seen.insert(value).second && seen.size() + (saw_nan ? 1 : 0) >= cap) return cap;
        }
        return seen.size() + (saw_nan ? 1 : 0);
    });
}

}  // namespace engine

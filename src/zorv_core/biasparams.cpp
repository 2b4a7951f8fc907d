// The bias-parameter record.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"

namespace zorv {

void init_biasparams(py::module_& m) {
    // A named tuple: immutable, compared and hashed as the plain tuple of its five values,
    // and pickled by module path, class name and field order.
    support::define_namedtuple(
        m, "BiasParams",
        {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"},
        "Which column holds the protected attribute, which two of its values form the\n"
        "privileged and the unprivileged group, and which two label values are the\n"
        "favourable and the unfavourable outcome.");
}

}  // namespace zorv

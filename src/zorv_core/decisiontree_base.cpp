// zorv_core.decisiontree: BaseDecisionTree (a node, its stop rules and the walks over a
// grown tree) and ZorvBaseDecisionTree (the issue-tree configuration).
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "support/types.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/engine_column.hpp"
#include "zorv_core/require.hpp"

namespace zorv::tree {

// ---------------------------------------------------------------------------------------
// BaseDecisionTree

namespace {

// Values in the other byte order are read in the machine's (the table library's own searches
// refuse them), converted once, before anything reads them: a child made by the growth takes its
// parent's. Whether either was converted.
bool native_order(py::object& x, py::object& y) {
    bool converted = false;
    for (py::object* values : {&x, &y}) {
        if (py::object native = in_native_order(*values); !native.is(*values)) {
            *values = std::move(native);
            converted = true;
        }
    }
    return converted;
}

}  // namespace

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
               py::kwargs /*configuration passes through*/) {
    const TreeScope tree_scope(offered_by_growth(mask));
    const py::object& ones = support::lazy_attr<"numpy", "ones">();
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    const py::object& series = support::lazy_attr<"pandas", "Series">();

    self.attr("x") = x;
    self.attr("y") = y;

    const py::ssize_t rows = py::len(x);
    // A child made by the running growth takes its rows as the growth made them, counted.
    std::optional<std::size_t> known_rows = adopt_offered_rows(self, mask);
    if (!known_rows) {
        if (native_order(x, y)) {
            self.attr("x") = x;
            self.attr("y") = y;
        }
    }
    drop_views(self);
    if (!known_rows) {
        Mask rows_mask;
        if (py::len(mask) == 0) {
            rows_mask = Mask::ensure(ones(rows, py::arg("dtype") = bool_type()));
        } else {
            const py::object& array = support::lazy_attr<"numpy", "array">();
            rows_mask = Mask::ensure(array(mask, py::arg("dtype") = bool_type()));
        }
        if (!rows_mask) throw py::error_already_set();
        self.attr("mask") = rows_mask;
        known_rows = count_rows(rows_mask);
        // The views are built on first read; wrong shapes must still fail here, with the table
        // library's own errors.
        if (rows_mask.size() != rows) x_view(self);
    }
    if (!(py::isinstance(y, ndarray) || py::isinstance(y, series)) ||
        static_cast<py::ssize_t>(py::len(y)) != rows)
        y_view(self);

    self.attr("children") = py::list();
    self.attr("score") = py::float_(std::numeric_limits<double>::quiet_NaN());
    self.attr("split_column") = py::none();
    self.attr("split_items") = py::list();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("number_of_samples") = py::int_(*known_rows);
    self.attr("number_of_features") = py::len(x.attr("columns"));
    self.attr("segment_name") = segment_name;

    self.attr("score") = self.attr("calculate_score")();

    if (!truthy(build)) {
        drop_views(self);
        return;
    }
    if (debug_enabled()) {
        const std::string rows_text = text(self.attr("number_of_samples"));
        const std::string score_text = text(self.attr("score"));
        if (compare(segment_name, py::str(""), Py_EQ))
            debug("Expanding root with " + rows_text + " samples and score = " + score_text);
        else
            debug("Expanding node for " + text(segment_name) + " with " + rows_text +
                  " samples and score = " + score_text);
    }
    self.attr("build_decision_tree")();
}

void base_build_decision_tree(py::object self) {
    if (!hand_over_growth(self)) grow(self);
}

bool base_isleaf(py::object self) {
    return compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

py::object base_is_valid_segment(py::object self) { return self.attr("isleaf")(); }

bool base_stop_split(py::object self) {
    const py::int_ zero(0);
    const py::object min_samples = self.attr("min_samples");
    if (compare(min_samples, zero, Py_GT) && compare(self.attr("number_of_samples"), min_samples, Py_LT))
        return true;
    const py::object max_depth = self.attr("max_depth");
    if (compare(max_depth, zero, Py_GT) && compare(self.attr("depth"), max_depth, Py_GE)) return true;
    return compare(self.attr("score"), py::float_(std::numeric_limits<double>::infinity()), Py_EQ);
}

py::dict base_get_segments(py::object self) {
    py::dict segments;
    std::vector<py::object> stack{self};
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (!node.is(self) && !keeps_base(node, "get_segments")) {
            for (const auto& [name, mask] : support::dict_items(py::dict(node.attr("get_segments")())))
                segments[name] = mask;
            continue;
        }
        if (truthy(node.attr("is_valid_segment")())) {
            py::object name = node.attr("segment_name");
            segments[compare(name, py::str(""), Py_EQ) ? py::str("all") : name] = node.attr("mask");
            continue;
        }
        const py::list children = py::list(node.attr("children"));
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
    return segments;
}

void base_tree_traversal(py::object self, py::object indent) {
    const py::object& print = support::lazy_attr<"builtins", "print">();
    const py::object& counter = support::lazy_attr<"collections", "Counter">();
    std::vector<std::pair<py::object, py::object>> stack{{self, indent}};
    while (!stack.empty()) {
        auto [node, level] = std::move(stack.back());
        stack.pop_back();
        if (!node.is(self) && !keeps_base(node, "tree_traversal")) {
            node.attr("tree_traversal")(level);
            continue;
        }
        const std::string tabs = text(py::str("\t") * level);
        if (truthy(node.attr("isleaf")())) {
            py::object values = node.attr("y_mask");
            if (py::hasattr(values, "tolist")) values = values.attr("tolist")();
            print(tabs + " Leaf " + text(node.attr("segment_name")) +
                  " with score = " + text(node.attr("score")) + " and " +
                  text(node.attr("number_of_samples")) + " samples - decision set " + text(counter(values)));
            continue;
        }
        print(tabs + " Node with split at feature " + text(column_label(node, node.attr("split_column"))) +
              " (" + list_text(node.attr("split_items")) + ") and " + text(node.attr("number_of_samples")) +
              " samples");
        const py::list children = py::list(node.attr("children"));
        const py::object next_level = support::add(level, py::int_(1));
        for (std::size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], next_level);
    }
}
// ---------------------------------------------------------------------------------------
// ZorvBaseDecisionTree: the issue-tree configuration

namespace {

// A list of column names counts as given when it names any column; None is no name.
bool names_given(py::handle names) {
    for (py::handle name : names)
        if (!name.is_none()) return true;
    return false;
}

py::list complement(const py::object& x, py::handle names) {
    py::list rest;
    for (py::handle column : x.attr("columns"))
        if (!contains(names, column)) rest.append(column);
    return rest;
}

// The distinct values of `values` in a fixed order: sorted where they sort, else in order of
// first appearance, with a missing value last. A guessed group or label value is taken from
// the front, so every node of a tree, which guesses again over the same data, agrees.
py::list candidates(py::object values) {
    const py::object& unique = support::lazy_attr<"pandas", "unique">();
    const py::object& isna = support::lazy_attr<"pandas", "isna">();
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& sorted = support::lazy_attr<"builtins", "sorted">();
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    const py::object& series = support::lazy_attr<"pandas", "Series">();
    if (!(py::isinstance(values, ndarray) || py::isinstance(values, series))) values = asarray(values);
    py::object distinct = unique(values);
    const py::list missing = isna(distinct).attr("tolist")();
    const py::list all = distinct.attr("tolist")();
    py::list present;
    py::object first_missing;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (truthy(missing[i])) {
            if (!first_missing) first_missing = all[i];
        } else {
            present.append(all[i]);
        }
    }
    py::list ordered;
    try {
        ordered = sorted(present);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        ordered = present;
    }
    if (first_missing) ordered.append(first_missing);
    return ordered;
}

[[noreturn]] void empty_set() { throw py::key_error("pop from an empty set"); }

py::object first_other(const py::list& values, const py::object& taken) {
    for (py::handle value : values)
        if (taken.is_none() || !compare(value, taken, Py_EQ))
            return py::reinterpret_borrow<py::object>(value);
    empty_set();
}

// config.get(key, fallback).
py::object entry(const py::dict& config, const char* key, py::object fallback = py::none()) {
    PyObject* value = PyDict_GetItemString(config.ptr(), key);
    return value != nullptr ? py::reinterpret_borrow<py::object>(value) : fallback;
}

// Complete a pair of values (the two groups, or the two labels) that counts as given unless
// it is None; `first` is the one a fully missing pair takes first.
void complete_pair(py::dict& config, const char* first, const char* second,
                   const std::function<py::object()>& data) {
    py::object a = entry(config, first);
    py::object b = entry(config, second);
    if (a.is_none() || b.is_none()) {
        const py::list values = candidates(data());
        if (a.is_none() && b.is_none()) {
            if (values.size() < 1) empty_set();
            a = values[0];
            if (values.size() < 2) empty_set();
            b = values[1];
        } else if (a.is_none()) {
            a = first_other(values, b);
        } else {
            b = first_other(values, a);
        }
    }
    config[first] = a;
    config[second] = b;
}

}  // namespace

// The guessed role lists name columns by their text; a frame whose labels are not texts
// (integers, say) is matched by them, so the lists name its columns by its own labels. Lists
// whose every name already is a label of x are kept as they are.
py::object own_labels(const py::object& x, const py::object& guessed) {
    const py::object columns = x.attr("columns");
    bool all_labels = true;
    for (py::handle name : guessed) all_labels = all_labels && contains(columns, name);
    if (all_labels) return guessed;
    py::dict by_text;
    for (py::handle label : columns) {
        py::str shown(label);
        if (!by_text.contains(shown)) by_text[shown] = label;
    }
    py::list labels;
    for (py::handle name : guessed) labels.append(by_text.contains(name) ? by_text[name] : name);
    return labels;
}

namespace {

// The `__init__` a class defines itself (not one it inherits), or null.
PyObject* own_init(py::handle cls) {
    const py::str name("__init__");
    return support::own_class_entry(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
}

// Whether super(ZorvBaseDecisionTree, self).__init__ is BaseDecisionTree's own for a node of
// class `cls`: no class after ZorvBaseDecisionTree in its order replaces it.
bool next_init_is_base(py::handle cls, const py::object& zorv_cls) {
    const py::object base_cls = module_attr("decisiontree", "BaseDecisionTree");
    const py::tuple mro = support::class_order(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    bool after = false;
    for (py::handle next : mro) {
        if (!after) {
            after = next.is(zorv_cls);
            continue;
        }
        PyObject* own = own_init(next);
        if (own == nullptr) continue;
        return next.is(base_cls) && own == own_init(base_cls);
    }
    return false;
}

}  // namespace

bool library_constructs(py::handle cls) {
    const py::object base_cls = module_attr("decisiontree", "BaseDecisionTree");
    const py::object zorv_cls = module_attr("decisiontree", "ZorvBaseDecisionTree");
    const py::str name("__init__");
    PyObject* init = support::class_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
    if (init != nullptr && init == own_init(base_cls)) return true;
    return init != nullptr && init == own_init(zorv_cls) && next_init_is_base(cls, zorv_cls);
}

void zorv_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
               py::kwargs kwargs) {
    const py::object zorv_cls = module_attr("decisiontree", "ZorvBaseDecisionTree");
    // The settings inferred below read the data: in the machine's byte order.
    if (!offered_by_growth(mask)) native_order(x, y);
    py::dict config = kwargs;
    self.attr("config") = config;

    py::object continuous = entry(config, "continuous", py::list());
    py::object categorical = entry(config, "categorical", py::list());
    const bool has_continuous = names_given(continuous);
    const bool has_categorical = names_given(categorical);
    if (!(has_continuous && has_categorical)) {
        if (has_continuous) {
            categorical = complement(x, continuous);
        } else if (has_categorical) {
            continuous = complement(x, categorical);
        } else {
            const py::object& list = support::lazy_attr<"builtins", "list">();
            py::object guessed = module_attr("utils", "guess_cont_cat_col")(x, list(x.attr("columns")));
            categorical = own_labels(x, guessed[py::int_(0)]);
            continuous = own_labels(x, guessed[py::int_(1)]);
        }
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;

    if (!config.contains("threshold")) config["threshold"] = py::float_(0.5);
    self.attr("threshold") = config["threshold"];
    if (!config.contains("score_feature")) config["score_feature"] = py::none();
    self.attr("score_feature") = config["score_feature"];
    if (!config.contains("protected")) config["protected"] = x.attr("columns")[py::int_(0)];
    self.attr("protected") = config["protected"];

    // The unprivileged group and the unfavourable label are the ones taken first.
    complete_pair(config, "unprivileged", "privileged", [&] { return x[config["protected"]]; });
    self.attr("privileged") = config["privileged"];
    self.attr("unprivileged") = config["unprivileged"];
    complete_pair(config, "negative_class", "positive_class", [&] { return y; });
    self.attr("positive_class") = config["positive_class"];
    self.attr("negative_class") = config["negative_class"];

    // With BaseDecisionTree's own constructor next, the node is built by calling it directly,
    // which spares a super object and another copy of the keywords (which it ignores).
    if (next_init_is_base(py::type::handle_of(self), zorv_cls)) {
        base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, py::kwargs());
        return;
    }
    const py::object& super = support::lazy_attr<"builtins", "super">();
    super(zorv_cls, self)
        .attr("__init__")(py::arg("x") = x, py::arg("y") = y, py::arg("mask") = mask,
                          py::arg("depth") = depth, py::arg("min_samples") = min_samples,
                          py::arg("max_depth") = max_depth, py::arg("build") = build,
                          py::arg("segment_name") = segment_name, **config);
}

bool zorv_isleaf(py::object self) {
    if (base_isleaf(self)) return true;
    return compare(self.attr("score"), self.attr("threshold"), Py_GT);
}

bool zorv_is_valid_segment(py::object self) {
    return compare(self.attr("score"), self.attr("threshold"), Py_GT) &&
           compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

py::object zorv_get_issue_segments_by_feature(py::object self) {
    const py::object& defaultdict = support::lazy_attr<"collections", "defaultdict">();
    const py::object& list = support::lazy_attr<"builtins", "list">();
    py::object by_feature = defaultdict(list);
    const py::dict segments = self.attr("get_segments")();
    const py::object threshold = self.attr("threshold");
    const py::object columns = self.attr("x").attr("columns");
    const py::ssize_t features = self.attr("number_of_features").cast<py::ssize_t>();
    // The names and masks are held here: both override points may change that dict.
    for (const auto& [name, segment] : support::dict_items(segments)) {
        for (py::ssize_t col = 0; col < features; ++col) {
            py::object score = self.attr("score_segment")(col, segment);
            if (compare(score, threshold, Py_GT)) by_feature[columns[py::int_(col)]].attr("append")(name);
        }
    }
    return by_feature;
}

}  // namespace zorv::tree

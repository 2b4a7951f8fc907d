// The issue trees' split search and node scores over typed columns.
//
// The scorers, as the trees define them, select a side's rows with pandas and take one
// coefficient per side and column: a node costs a pass over its rows per candidate. Here a
// node's columns are read once as typed buffers, the engine scores every candidate of a
// column in one sweep, and the candidates whose fast score could be the best (within 1e-9,
// since combined sums can differ from a two-pass coefficient in the last bits) are scored
// again exactly, so that the winner and its tie-breaks are those of the scorers themselves.
//
// This only stands in for the library's own scorers. A node whose class (or instance)
// replaces one of the methods the scorers call, or whose columns the engine does not read
// as the scorers do, is searched by calling its methods.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/segment_rows.hpp"
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "support/types.hpp"
#include "zorv_core/decisiontree.hpp"
#include "zorv_core/decisiontree_scope.hpp"
#include "zorv_core/utils.hpp"

namespace zorv::tree {

namespace {

using engine::IssueKind;
using support::without_gil;

// Candidates whose fast score is this close to the best fast score are scored exactly.
constexpr double kRescoreWindow = 1e-9;

// ---------------------------------------------------------------------------------------
// The library's scorers

// Set by the module's init (again, should a failed import of the package be repeated); kept
// for the life of the process, like the classes themselves.
struct Builtins {
    py::object x_mask, y_mask;
    py::object proxy_categorical, proxy_continuous;
    py::object correlation_categorical, correlation_continuous, corr_diff_abs;
    py::object skew_categorical, skew_continuous, skew_masked;
};

Builtins* g_builtins = nullptr;

const Builtins& builtins() { return *g_builtins; }

py::object own_attribute(py::handle cls, const char* name) { return py::object(cls.attr("__dict__"))[name]; }

// Whether the class of `self` resolves `name` to the library's own object.
bool class_keeps(py::handle self, const char* name, const py::object& builtin) {
    const py::str key(name);
    return support::class_lookup(Py_TYPE(self.ptr()), key.ptr()) == builtin.ptr();
}

// The same for a method, which an instance attribute of the same name would shadow.
bool method_kept(py::handle self, const char* name, const py::object& builtin) {
    if (!class_keeps(self, name, builtin)) return false;
    PyObject* attrs = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (attrs == nullptr) throw py::error_already_set();
    const int shadowed = PyDict_Contains(attrs, py::str(name).ptr());
    Py_DECREF(attrs);
    if (shadowed < 0) throw py::error_already_set();
    return shadowed == 0;
}

bool views_kept(py::handle self) {
    return class_keeps(self, "x_mask", builtins().x_mask) && class_keeps(self, "y_mask", builtins().y_mask);
}

// The tree whose scorers the node's split search would call, when they are all the library's.
std::optional<IssueKind> search_kind(py::handle self) {
    const Builtins& b = builtins();
    if (!views_kept(self)) return std::nullopt;
    const auto scorers = [&](const py::object& categorical, const py::object& continuous) {
        return method_kept(self, "score_split_categorical", categorical) &&
               method_kept(self, "score_split_continuous", continuous);
    };
    if (scorers(b.proxy_categorical, b.proxy_continuous)) return IssueKind::proxy;
    if (scorers(b.correlation_categorical, b.correlation_continuous))
        return method_kept(self, "corr_diff_abs", b.corr_diff_abs) ? std::optional(IssueKind::correlation)
                                                                   : std::nullopt;
    if (scorers(b.skew_categorical, b.skew_continuous))
        return method_kept(self, "_score_masked_segment", b.skew_masked) ? std::optional(IssueKind::skew)
                                                                         : std::nullopt;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The search

py::object float64(double value) {
    const py::object& type = support::lazy_attr<"numpy", "float64">();
    return type(value);
}

std::string score_text(double score) { return text(py::float_(score)); }

class Search {
public:
    Search(const py::object& self, IssueKind kind, Prepared& p)
        : self_(self), kind_(kind), prepared_(p), p_(p.table()), node_(*p.node), debug_(debug_enabled()) {}

    py::tuple run();

private:
    struct Candidate {
        py::ssize_t col = 0;
        py::object items;                                       // categorical: the split items
        std::shared_ptr<const engine::Categories> categories;   // categorical, scored by the engine
        std::shared_ptr<const std::vector<double>> cut_values;  // continuous: the column's cut points,
        std::size_t cut = 0;                                    // this one's index,
        std::shared_ptr<const py::object> cuts;                 // and NumPy's own when it made them
        engine::SplitScore fast;
        py::object score;  // the exact score, once known
    };

    // A continuous column's cut points: the engine's, or NumPy's own (`numpy`) where its
    // arithmetic is NumPy's alone; `median` when the step asks for the median only.
    struct Cuts {
        std::shared_ptr<std::vector<double>> values = std::make_shared<std::vector<double>>();
        std::shared_ptr<const py::object> numpy;
        bool median = false;
    };

    void categorical(py::ssize_t col, const py::object& name);
    void continuous(py::ssize_t col, const py::object& name);
    Cuts cuts_of(py::ssize_t col, engine::ElementType type, double step);
    void debug_cuts(const py::object& name, const Cuts& cuts) const;
    void debug_cut_scores(const Candidate& candidate, const engine::CutScore& s,
                          const py::object& name) const;
    bool categories(py::ssize_t col, py::list& items, engine::Categories& out);
    py::object cut_object(const Candidate& c) const;
    void make_exact(Candidate& c);
    void add(Candidate c);

    // Columns the engine does not read go to the node's scorers, one call per candidate.
    Consider by_call() {
        return [this](py::object score, py::ssize_t col, py::object items) {
            if (debug_) debug("Split Score = " + text(score));
            Candidate c;
            c.col = col;
            c.items = std::move(items);
            c.fast.score = score.cast<double>();
            c.score = std::move(score);
            candidates_.push_back(std::move(c));
        };
    }

    const py::object& self_;
    IssueKind kind_;
    Prepared& prepared_;  // the node's rows, and its mask when a column needs the table library
    TreeTable& p_;
    engine::IssueNode& node_;
    bool debug_;
    std::vector<Candidate> candidates_;
};

py::tuple Search::run() {
    walk_candidate_columns(self_, [&](py::ssize_t col, const py::object& name, bool is_categorical) {
        if (is_categorical)
            categorical(col, name);
        else
            continuous(col, name);
    });

    if (!debug_) {
        double best = -std::numeric_limits<double>::infinity();
        for (const Candidate& c : candidates_) best = std::max(best, c.fast.score);
        for (Candidate& c : candidates_)
            if (!c.score && (c.fast.forced || c.fast.score >= best - kRescoreWindow)) make_exact(c);
    }
    // The scorers' own comparison, over the candidates whose exact score is known: the
    // others are below the best by more than the sums can be off.
    py::object best_score = py::float_(-std::numeric_limits<double>::infinity());
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates_) {
        if (c.score && compare(c.score, best_score, Py_GT)) {
            best_score = c.score;
            best = &c;
        }
    }
    if (best == nullptr) return py::make_tuple(best_score, py::none(), py::list());
    py::object items = best->items;
    if (!items) {
        py::list one;
        one.append(cut_object(*best));
        items = one;
    }
    return py::make_tuple(best_score, py::int_(best->col), items);
}

py::object Search::cut_object(const Candidate& c) const {
    if (c.cuts) return (**c.cuts)[py::int_(c.cut)];
    return float64((*c.cut_values)[c.cut]);
}

void Search::make_exact(Candidate& c) {
    if (c.categories)
        c.score = py::float_(
            without_gil(node_.size(), [&] { return node_.exact_categories(c.col, *c.categories); }).score);
    else
        c.score = py::float_(
            without_gil(node_.size(), [&] { return node_.exact_cut(c.col, (*c.cut_values)[c.cut]); }).score);
}

void Search::add(Candidate c) {
    if (c.fast.exact && !c.fast.forced) c.score = py::float_(c.fast.score);
    if (debug_) {
        if (!c.score) make_exact(c);
        debug("Split Score = " + text(c.score));
    }
    candidates_.push_back(std::move(c));
}

// The node's distinct values of a categorical column, in order of first appearance (a missing
// value among them), and each row's category. False when they cannot be had without the
// scorer.
bool Search::categories(py::ssize_t col, py::list& items, engine::Categories& out) {
    const auto c = static_cast<std::size_t>(col);
    const ColumnData& data = p_.column(c);
    if (data.typed) {
        const std::size_t one[] = {c};
        if (!without_gil(node_.size(), [&] { return node_.load(one); })) return false;
        out = without_gil(node_.size(), [&] { return node_.factorize(c); });
        py::array_t<std::int64_t> first(static_cast<py::ssize_t>(out.first.size()));
        auto at = first.mutable_unchecked<1>();
        for (std::size_t i = 0; i < out.first.size(); ++i)
            at(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(node_.rows()[out.first[i]]);
        items = data.values[first].attr("tolist")();
        return true;
    }
    // Texts, objects and pandas' own types: pandas groups them as the scorers' equality does.
    const py::object& unique = support::lazy_attr<"pandas", "unique">();
    const py::object& factorize = support::lazy_attr<"pandas", "factorize">();
    const py::object& isna = support::lazy_attr<"pandas", "isna">();
    const py::object values = node_column(p_.x, col, prepared_.mask());
    const py::object distinct = unique(values);
    items = distinct.attr("tolist")();
    const Mask missing = as_mask(isna(distinct));
    const auto factorized = support::unpack(factorize(values), 2);
    const auto codes =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
    const auto count = static_cast<std::size_t>(py::len(factorized[1]));
    if (!codes || static_cast<std::size_t>(codes.size()) != node_.size() ||
        static_cast<std::size_t>(missing.size()) != items.size())
        return false;
    out.count = count;
    out.codes.resize(node_.size());
    const auto code = codes.unchecked<1>();
    for (std::size_t i = 0; i < node_.size(); ++i)
        out.codes[i] = static_cast<std::int32_t>(code(static_cast<py::ssize_t>(i)));
    std::int32_t next = 0;
    for (const std::uint8_t is_missing : bytes(missing))
        out.item_codes.push_back(is_missing != 0 ? -1 : next++);
    return static_cast<std::size_t>(next) == count;
}

void Search::categorical(py::ssize_t col, const py::object& name) {
    py::list items;
    auto split = std::make_shared<engine::Categories>();
    if (!categories(col, items, *split)) {
        search_categorical(self_, col, prepared_.mask(), by_call());
        return;
    }
    if (items.size() <= 1) {
        if (debug_) debug("No split");
        return;
    }
    Candidate c;
    c.col = col;
    c.items = items;
    c.fast = without_gil(node_.size(),
                         [&] { return node_.score_categories(static_cast<std::size_t>(col), *split); });
    c.categories = split;
    if (debug_) {
        // The scorer's own records, in its order.
        if (kind_ == IssueKind::correlation) log_score_feature(self_, p_.table.feature);
        if (kind_ == IssueKind::skew) {
            const auto exact = without_gil(
                node_.size(), [&] { return node_.exact_categories(static_cast<std::size_t>(col), *split); });
            for (std::size_t i = 0; i < items.size(); ++i) {
                const std::int32_t code = split->item_codes[i];
                const double skew = code >= 0 ? exact.skews[static_cast<std::size_t>(code)] : 0.0;
                debug("Scoring for split at feature " + text(name) + " at value " + text(items[i]) + " is " +
                      score_text(skew));
            }
        }
    }
    add(std::move(c));
}

void Search::continuous(py::ssize_t col, const py::object& name) {
    const auto c = static_cast<std::size_t>(col);
    const ColumnData& data = p_.column(c);
    const std::size_t one[] = {c};
    // Booleans take NumPy's own quantile (which refuses them), through the scorer.
    if (!data.typed || data.typed->type == engine::ElementType::Bool ||
        !without_gil(node_.size(), [&] { return node_.load(one); })) {
        search_continuous(self_, col, name, prepared_.mask(), by_call());
        return;
    }
    if (!node_.has_two_values(c)) {
        if (debug_) debug("No split");
        return;
    }
    const double step = quantile_step(self_);
    if (debug_) debug("Quantile Step = " + text(py::float_(step)));

    const Cuts cuts = cuts_of(col, data.typed->type, step);
    if (debug_) debug_cuts(name, cuts);

    const std::vector<engine::CutScore> scores =
        without_gil(node_.size(), [&] { return node_.score_cuts(c, *cuts.values); });
    for (std::size_t j = 0; j < scores.size(); ++j) {
        Candidate candidate;
        candidate.col = col;
        candidate.cuts = cuts.numpy;
        candidate.cut_values = cuts.values;
        candidate.cut = j;
        candidate.fast = scores[j];
        if (debug_) debug_cut_scores(candidate, scores[j], name);
        add(std::move(candidate));
    }
}

Search::Cuts Search::cuts_of(py::ssize_t col, engine::ElementType type, double step) {
    const auto c = static_cast<std::size_t>(col);
    Cuts cuts;
    const auto values = node_.values(c);
    const bool negative_zero =
        std::any_of(values.begin(), values.end(), [](double v) { return v == 0.0 && std::signbit(v); });
    if (type == engine::ElementType::Float32 || negative_zero) {
        // NumPy keeps float32 arithmetic in places, and which of -0.0 and 0.0 its selection
        // puts where is its own: its own quantiles are taken.
        cuts.numpy =
            std::make_shared<const py::object>(cut_points(node_column(p_.x, col, prepared_.mask()), step));
        for (py::handle cut : *cuts.numpy) cuts.values->push_back(cut.cast<double>());
        cuts.median = py::isinstance<py::list>(*cuts.numpy);
        return cuts;
    }
    engine::CutPoints points;
    if (const engine::SortedColumn* sorted = p_.sorted_column(c, node_.size())) {
        const auto selected = bytes(prepared_.mask());
        points = without_gil(p_.rows_of_x, [&] {
            const std::vector<double> node_sorted = engine::selected_sorted(*sorted, selected);
            return engine::sorted_cut_points(node_sorted, step, type);
        });
    } else {
        std::vector<double> scratch(values.begin(), values.end());
        points = without_gil(node_.size(), [&] { return engine::cut_points(scratch, step, type); });
    }
    *cuts.values = std::move(points.cuts);
    cuts.median = points.median;
    return cuts;
}

void Search::debug_cuts(const py::object& name, const Cuts& cuts) const {
    std::string shown;
    if (cuts.numpy) {
        shown = cuts.median ? list_text(*cuts.numpy) : text(*cuts.numpy);
    } else if (cuts.median) {
        py::list list;
        list.append(float64(cuts.values->front()));
        shown = list_text(list);
    } else {
        shown = text(py::array_t<double>(static_cast<py::ssize_t>(cuts.values->size()), cuts.values->data()));
    }
    debug(text(name) + " split values =  " + shown);
}

void Search::debug_cut_scores(const Candidate& candidate, const engine::CutScore& s,
                              const py::object& name) const {
    if (kind_ == IssueKind::proxy)
        debug("LHS Split count = " + std::to_string(s.lower) +
              ", RHS Split count = " + std::to_string(s.upper));
    if (kind_ == IssueKind::correlation && s.lower >= 2 && s.upper >= 2)
        log_score_feature(self_, p_.table.feature);
    if (kind_ == IssueKind::skew) {
        const std::string shown = text(cut_object(candidate));
        for (const double skew : {s.lower_skew, s.upper_skew})
            debug("Scoring for split at feature " + text(name) + " at value " + shown + " is " +
                  score_text(skew));
    }
}

}  // namespace

void register_builtin_scorers(py::handle base, py::handle proxy, py::handle correlation, py::handle skew) {
    if (g_builtins == nullptr) g_builtins = new Builtins;
    Builtins& b = *g_builtins;
    b.x_mask = own_attribute(base, "x_mask");
    b.y_mask = own_attribute(base, "y_mask");
    b.proxy_categorical = own_attribute(proxy, "score_split_categorical");
    b.proxy_continuous = own_attribute(proxy, "score_split_continuous");
    b.correlation_categorical = own_attribute(correlation, "score_split_categorical");
    b.correlation_continuous = own_attribute(correlation, "score_split_continuous");
    b.corr_diff_abs = own_attribute(correlation, "corr_diff_abs");
    b.skew_categorical = own_attribute(skew, "score_split_categorical");
    b.skew_continuous = own_attribute(skew, "score_split_continuous");
    b.skew_masked = own_attribute(skew, "_score_masked_segment");
}

std::optional<py::tuple> fast_find_best_split(const py::object& self) {
    const auto kind = search_kind(self);
    if (!kind) return std::nullopt;
    const std::shared_ptr<Prepared> prepared = prepare(self, *kind);
    if (!prepared) return std::nullopt;
    // Without a score feature, a proxy category is scored over the other columns: there
    // must be one.
    if (*kind == IssueKind::proxy && prepared->table().table.feature < 0 && prepared->table().features < 2)
        return std::nullopt;
    return Search(self, *kind, *prepared).run();
}

std::optional<double> fast_node_score(const py::object& self, IssueKind kind) {
    if (!views_kept(self)) return std::nullopt;
    if (kind == IssueKind::correlation && !method_kept(self, "corr_diff_abs", builtins().corr_diff_abs))
        return std::nullopt;
    const std::shared_ptr<Prepared> prepared = prepare(self, kind);
    if (!prepared) return std::nullopt;
    engine::IssueNode& node = *prepared->node;
    return without_gil(node.size(), [&] { return node.node_score(); });
}

// ---------------------------------------------------------------------------------------
// The search through the node's scorer methods

void search_categorical(const py::object& self, py::ssize_t col, const py::object& mask,
                        const Consider& consider) {
    py::list values = distinct_values(node_column(self.attr("x"), col, mask));
    if (values.size() > 1)
        consider(self.attr("score_split_categorical")(col), col, values);
    else if (debug_enabled())
        debug("No split");
}

void search_continuous(const py::object& self, py::ssize_t col, const py::object& name,
                       const py::object& mask, const Consider& consider) {
    const py::object values = node_column(self.attr("x"), col, mask);
    if (py::len(distinct_values(values)) <= 1) {
        if (debug_enabled()) debug("No split");
        return;
    }
    const double step = quantile_step(self);
    if (debug_enabled()) debug("Quantile Step = " + text(py::float_(step)));
    const py::object cuts = cut_points(values, step);
    if (debug_enabled()) {
        const std::string shown = py::isinstance<py::list>(cuts) ? list_text(cuts) : text(cuts);
        debug(text(name) + " split values =  " + shown);
    }
    for (py::handle cut : cuts) {
        py::list items;
        items.append(cut);
        consider(self.attr("score_split_continuous")(cut, col), col, items);
    }
}

py::tuple zorv_find_best_split(py::object self) {
    if (auto fast = fast_find_best_split(self)) return *fast;

    py::object best_score = py::float_(-std::numeric_limits<double>::infinity());
    py::object best_column = py::none();
    py::object best_items = py::list();
    const Consider consider = [&](py::object score, py::ssize_t col, py::object items) {
        if (debug_enabled()) debug("Split Score = " + text(score));
        if (compare(score, best_score, Py_GT)) {
            best_score = std::move(score);
            best_column = py::int_(col);
            best_items = std::move(items);
        }
    };
    const py::object mask = node_mask(self);
    walk_candidate_columns(self, [&](py::ssize_t col, const py::object& name, bool categorical) {
        if (categorical)
            search_categorical(self, col, mask, consider);
        else
            search_continuous(self, col, name, mask, consider);
    });
    return py::make_tuple(best_score, best_column, best_items);
}

}  // namespace zorv::tree

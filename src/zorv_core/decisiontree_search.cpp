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
#include "zorv_core/decisiontree.hpp"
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
    return _PyType_Lookup(Py_TYPE(self.ptr()), key.ptr()) == builtin.ptr();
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
// A node's table as the engine reads it

struct ColumnData {
    bool read = false;
    py::object values;                    // the column over all rows, as a NumPy array
    bool numpy_dtype = false;             // a NumPy dtype, not a pandas extension type
    std::optional<engine::Column> typed;  // the engine's view of `values`
    bool sort_tried = false;
    std::optional<engine::SortedColumn> sorted;  // `typed` sorted, once a large node asked for it
};

// The columns of one frame as the trees read them. While a tree scope lives, every tree grown
// on the same frame object (a step grows 2F+1 trees on one frame) shares one set, so each
// column is converted once.
std::shared_ptr<std::vector<ColumnData>> frame_columns(const py::object& x, std::size_t features);

// Read column `col` of the frame `x` of `rows` rows into `data`, once: its values as NumPy gives
// them and, for a NumPy dtype the engine reads, the engine's view of them.
void read_column(ColumnData& data, const py::object& x, std::size_t col, std::size_t rows) {
    if (data.read) return;
    const py::object& dtype_type = support::lazy_attr<"numpy", "dtype">();
    const py::object series = column_at(x, static_cast<py::ssize_t>(col));
    data.read = true;
    data.numpy_dtype = py::isinstance(series.attr("dtype"), dtype_type);
    data.values = series.attr("to_numpy")();
    if (data.numpy_dtype) data.typed = typed_column(data.values);
    if (data.typed && data.typed->size != rows) data.typed.reset();
}

// What every node of one tree shares, converted once per tree: the columns of x as the
// engine reads them (each on first use), y, and each row's group and label flags.
class TreeTable {
public:
    engine::IssueTable table;
    py::object x;
    std::size_t features = 0;

    // Nothing when the engine cannot read the tree as the scorers do.
    static std::shared_ptr<TreeTable> make(const py::object& self, IssueKind kind);

    // Whether the table was made for the nodes of the tree `self` belongs to: the same
    // frames and configuration objects.
    bool serves(const py::object& self, IssueKind kind) const {
        const auto same = [&self](const char* name, const py::object& kept) {
            return py::object(self.attr(name)).is(kept);
        };
        return kind == table.kind && same("x", x) && same("y", y_) && same("protected", protected_) &&
               same("privileged", privileged_) && same("unprivileged", unprivileged_) &&
               same("positive_class", positive_) && same("score_feature", score_feature_);
    }

    // The column at `col`, read on first use (by this tree or by another tree of the same
    // frame in the same scope).
    const ColumnData& column(std::size_t col) {
        ColumnData& data = (*columns_)[col];
        read_column(data, x, col, rows_of_x);
        if (data.typed) table.columns[col] = *data.typed;
        return data;
    }

    // The engine reads the column's values as the scorers' coefficients read them.
    bool engine_reads(std::size_t col) { return column(col).typed.has_value(); }

    // The column sorted over every row, for a node of `rows` rows that holds so large a share
    // of the table that reading its sorted values from it beats sorting them; nothing
    // otherwise.
    const engine::SortedColumn* sorted_column(std::size_t col, std::size_t rows) {
        if (rows * 10 < rows_of_x) return nullptr;
        if (!column(col).typed) return nullptr;
        ColumnData& data = (*columns_)[col];
        if (!data.sort_tried) {
            data.sort_tried = true;
            data.sorted = support::without_gil(rows_of_x, [&] { return engine::sort_column(*data.typed); });
        }
        return data.sorted ? &*data.sorted : nullptr;
    }

    std::size_t rows_of_x = 0;
    std::vector<std::size_t> scored;  // the columns a score may take

private:
    bool read_y(const py::object& y);
    bool read_groups(const py::object& self, const py::object& y);

    std::shared_ptr<std::vector<ColumnData>> columns_;
    std::vector<std::uint8_t> flags_;
    py::object y_, y_values_, protected_, privileged_, unprivileged_, positive_, score_feature_;
};

bool TreeTable::read_y(const py::object& y) {
    const py::object& series = support::lazy_attr<"pandas", "Series">();
    const py::object& ndarray = support::lazy_attr<"numpy", "ndarray">();
    const py::object& dtype_type = support::lazy_attr<"numpy", "dtype">();
    if (py::isinstance(y, series) && py::isinstance(y.attr("dtype"), dtype_type))
        y_values_ = y.attr("to_numpy")();
    else if (py::type::handle_of(y).is(ndarray))
        y_values_ = y;
    else
        return false;
    const auto typed = typed_column(y_values_);
    if (!typed || typed->size != rows_of_x) return false;
    table.y = *typed;
    return true;
}

bool TreeTable::read_groups(const py::object& self, const py::object& y) {
    const Groups groups = groups_of(self, x);
    if (static_cast<std::size_t>(groups.privileged.size()) != rows_of_x ||
        static_cast<std::size_t>(groups.unprivileged.size()) != rows_of_x)
        return false;
    std::optional<Mask> positive;
    if (table.kind == IssueKind::skew) {
        positive = row_test(y, self.attr("positive_class"), "eq");
        if (static_cast<std::size_t>(positive->size()) != rows_of_x) return false;
    }
    flags_.assign(rows_of_x, 0);
    engine::group_flags(bytes(groups.privileged), bytes(groups.unprivileged),
                        positive ? bytes(*positive) : std::span<const std::uint8_t>(), flags_);
    table.flags = flags_;
    return true;
}

std::shared_ptr<TreeTable> TreeTable::make(const py::object& self, IssueKind kind) {
    auto t = std::make_shared<TreeTable>();
    t->x = self.attr("x");
    if (!py::isinstance(t->x, support::lazy_attr<"pandas", "DataFrame">())) return nullptr;
    t->y_ = self.attr("y");
    t->protected_ = self.attr("protected");
    t->privileged_ = self.attr("privileged");
    t->unprivileged_ = self.attr("unprivileged");
    t->positive_ = self.attr("positive_class");
    t->score_feature_ = self.attr("score_feature");
    const py::object labels = t->x.attr("columns");
    const auto features = self.attr("number_of_features");
    if (!PyLong_Check(features.ptr()) ||
        features.cast<py::ssize_t>() != static_cast<py::ssize_t>(py::len(labels)))
        return nullptr;
    t->features = py::len(labels);
    t->rows_of_x = py::len(t->x);
    t->table.kind = kind;
    t->table.columns.assign(t->features, engine::Column{});
    t->columns_ = frame_columns(t->x, t->features);

    if (kind != IssueKind::skew) {
        if (!t->read_y(t->y_)) return nullptr;
        t->table.feature = score_feature_position(self);
        if (kind == IssueKind::correlation) t->table.protected_col = protected_position(self);
    }
    if (kind != IssueKind::proxy && !t->read_groups(self, t->y_)) return nullptr;

    // Every column a score may take must be read by the engine as the coefficients read it.
    t->scored = engine::scored_columns(t->table, -1, false);
    if (kind != IssueKind::skew && t->scored.empty()) return nullptr;
    for (const std::size_t col : t->scored)
        if (col >= t->features || !t->engine_reads(col)) return nullptr;
    return t;
}

// One node's rows and its loaded columns over its tree's table.
class Prepared {
public:
    std::shared_ptr<TreeTable> tree;
    py::object self, mask;
    std::unique_ptr<engine::IssueNode> node;

    TreeTable& table() { return *tree; }

    // Nothing when the engine cannot read the node as the scorers do.
    static std::unique_ptr<Prepared> make(const py::object& self, IssueKind kind,
                                          std::shared_ptr<TreeTable> tree);
};

std::unique_ptr<Prepared> Prepared::make(const py::object& self, IssueKind kind,
                                         std::shared_ptr<TreeTable> tree) {
    if (!tree) tree = TreeTable::make(self, kind);
    if (!tree) return nullptr;
    auto p = std::make_unique<Prepared>();
    p->tree = std::move(tree);
    p->self = self;
    const Mask mask = as_mask(self.attr("mask"));
    if (static_cast<std::size_t>(mask.size()) != p->tree->rows_of_x) return nullptr;
    p->mask = mask;
    // A child being constructed by the growth comes with its rows.
    const std::vector<std::size_t>* known = offered_rows(self, mask);
    p->node = std::make_unique<engine::IssueNode>(p->tree->table,
                                                  known != nullptr ? *known : engine::mask_rows(bytes(mask)));
    engine::IssueNode& node = *p->node;
    if (!without_gil(node.size(), [&] { return node.load(p->tree->scored); })) return nullptr;
    return p;
}

// The columns a node's search tries, with their names and whether each is tried as
// categorical, worked out from the node's table and configuration.
struct CandidateColumns {
    py::object x, categorical, continuous, protected_name, score_feature;  // what they come from
    py::ssize_t features = 0;
    std::vector<std::tuple<py::ssize_t, py::object, bool>> columns;

    bool made_for(const py::object& x_, const py::object& categorical_, const py::object& continuous_,
                  const py::object& protected_, const py::object& feature_, py::ssize_t features_) const {
        return x.is(x_) && categorical.is(categorical_) && continuous.is(continuous_) &&
               protected_name.is(protected_) && score_feature.is(feature_) && features == features_;
    }
};

// While a tree is built, its table and the node last prepared are kept: a node is scored in
// its constructor and then searched, and every node of the tree reads the same columns.
struct TreeCache {
    std::vector<std::shared_ptr<TreeTable>> tables;
    std::unique_ptr<Prepared> last;
    py::object last_mask;  // the mask object `last` was made from
    // The frames read in this scope (held, so their identity stays theirs) and their columns.
    std::vector<std::pair<py::object, std::shared_ptr<std::vector<ColumnData>>>> frames;
    // The text of each (encoder, code) shown in a segment name in this scope, and the encoders
    // (held, for the same reason).
    std::map<std::pair<PyObject*, long long>, std::string> decoded;
    std::vector<py::object> encoders;
    std::set<PyObject*> batched;  // the encoders asked for a whole column's codes already
    // The candidate columns of the trees searched in this scope.
    std::vector<std::shared_ptr<const CandidateColumns>> candidates;
};

thread_local TreeCache* g_cache = nullptr;

std::shared_ptr<std::vector<ColumnData>> frame_columns(const py::object& x, std::size_t features) {
    if (g_cache != nullptr)
        for (const auto& [frame, columns] : g_cache->frames)
            if (frame.is(x) && columns->size() == features) return columns;
    auto columns = std::make_shared<std::vector<ColumnData>>(features);
    if (g_cache != nullptr) g_cache->frames.emplace_back(x, columns);
    return columns;
}

// The node prepared over its tree's table, taken from the cache of the tree being built
// when it has it. Nothing when the engine cannot read the node.
Prepared* prepare(const py::object& self, IssueKind kind, std::unique_ptr<Prepared>& own) {
    if (g_cache == nullptr) {
        own = Prepared::make(self, kind, nullptr);
        return own.get();
    }
    TreeCache& cache = *g_cache;
    const py::object mask = self.attr("mask");
    if (cache.last && cache.last->self.is(self) && cache.last_mask.is(mask) &&
        cache.last->tree->serves(self, kind))
        return cache.last.get();
    // The latest table that serves the node: the one of its own tree is usually the last.
    std::shared_ptr<TreeTable> tree;
    for (auto table = cache.tables.rbegin(); table != cache.tables.rend() && !tree; ++table)
        if ((*table)->serves(self, kind)) tree = *table;
    if (!tree) {
        tree = TreeTable::make(self, kind);
        if (!tree) return nullptr;
        cache.tables.push_back(tree);
    }
    cache.last = Prepared::make(self, kind, std::move(tree));
    cache.last_mask = cache.last ? mask : py::object();
    return cache.last.get();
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
        : self_(self), kind_(kind), p_(p.table()), mask_(p.mask), node_(*p.node), debug_(debug_enabled()) {}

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

    void categorical(py::ssize_t col, const py::object& name);
    void continuous(py::ssize_t col, const py::object& name);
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
    TreeTable& p_;
    py::object mask_;  // the node's mask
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
    const py::object values = node_column(p_.x, col, mask_);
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
        search_categorical(self_, col, by_call());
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
        search_continuous(self_, col, name, by_call());
        return;
    }
    if (!node_.has_two_values(c)) {
        if (debug_) debug("No split");
        return;
    }
    const double step = quantile_step(self_);
    if (debug_) debug("Quantile Step = " + text(py::float_(step)));

    auto cut_values = std::make_shared<std::vector<double>>();
    std::shared_ptr<const py::object> cuts;
    bool median = false;
    const engine::ElementType type = data.typed->type;
    const auto values = node_.values(c);
    const bool negative_zero =
        std::any_of(values.begin(), values.end(), [](double v) { return v == 0.0 && std::signbit(v); });
    if (type == engine::ElementType::Float32 || negative_zero) {
        // NumPy keeps float32 arithmetic in places, and which of -0.0 and 0.0 its selection
        // puts where is its own: its own quantiles are taken.
        cuts = std::make_shared<const py::object>(cut_points(node_column(p_.x, col, mask_), step));
        for (py::handle cut : *cuts) cut_values->push_back(cut.cast<double>());
        median = py::isinstance<py::list>(*cuts);
    } else {
        engine::CutPoints points;
        if (const engine::SortedColumn* sorted = p_.sorted_column(c, node_.size())) {
            const auto selected = bytes(py::reinterpret_borrow<Mask>(mask_));
            points = without_gil(p_.rows_of_x, [&] {
                const std::vector<double> node_sorted = engine::selected_sorted(*sorted, selected);
                return engine::sorted_cut_points(node_sorted, step, type);
            });
        } else {
            std::vector<double> scratch(values.begin(), values.end());
            points = without_gil(node_.size(), [&] { return engine::cut_points(scratch, step, type); });
        }
        *cut_values = std::move(points.cuts);
        median = points.median;
    }
    if (debug_) {
        std::string shown;
        if (cuts) {
            shown = median ? list_text(*cuts) : text(*cuts);
        } else if (median) {
            py::list list;
            list.append(float64(cut_values->front()));
            shown = list_text(list);
        } else {
            shown =
                text(py::array_t<double>(static_cast<py::ssize_t>(cut_values->size()), cut_values->data()));
        }
        debug(text(name) + " split values =  " + shown);
    }

    const std::vector<engine::CutScore> scores =
        without_gil(node_.size(), [&] { return node_.score_cuts(c, *cut_values); });
    for (std::size_t j = 0; j < scores.size(); ++j) {
        Candidate candidate;
        candidate.col = col;
        candidate.cuts = cuts;
        candidate.cut_values = cut_values;
        candidate.cut = j;
        candidate.fast = scores[j];
        if (debug_) {
            const engine::CutScore& s = scores[j];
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
        add(std::move(candidate));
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
    std::unique_ptr<Prepared> own;
    Prepared* prepared = prepare(self, *kind, own);
    if (prepared == nullptr) return std::nullopt;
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
    std::unique_ptr<Prepared> own;
    Prepared* prepared = prepare(self, kind, own);
    if (prepared == nullptr) return std::nullopt;
    engine::IssueNode& node = *prepared->node;
    return without_gil(node.size(), [&] { return node.node_score(); });
}

std::optional<EngineColumn> scope_column(const py::object& x, const py::object& col) {
    if (g_cache == nullptr || !PyLong_CheckExact(col.ptr()) ||
        !py::isinstance(x, support::lazy_attr<"pandas", "DataFrame">()))
        return std::nullopt;
    const auto position = col.cast<py::ssize_t>();
    const std::size_t features = py::len(x.attr("columns"));
    if (position < 0 || static_cast<std::size_t>(position) >= features) return std::nullopt;
    ColumnData& data = (*frame_columns(x, features))[static_cast<std::size_t>(position)];
    read_column(data, x, static_cast<std::size_t>(position), py::len(x));
    if (!data.typed) return std::nullopt;
    return EngineColumn{data.values, *data.typed};
}

namespace {

// Decode `codes` of `encoder` in one call into the scope's texts. Any error leaves nothing
// behind: the levels are then decoded one by one, and an error of a level that is shown
// surfaces there.
void decode_codes(TreeCache& cache, const py::object& encoder, const std::vector<std::int64_t>& codes) {
    std::vector<std::string> texts;
    try {
        py::list batch(codes.size());
        for (std::size_t k = 0; k < codes.size(); ++k) batch[k] = py::int_(codes[k]);
        const py::object shown = encoder.attr("inverse_transform")(batch);
        if (py::len(shown) != codes.size()) return;
        for (std::size_t k = 0; k < codes.size(); ++k) texts.push_back(text(shown[py::int_(k)]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    for (std::size_t k = 0; k < codes.size(); ++k)
        cache.decoded.emplace(std::make_pair(encoder.ptr(), static_cast<long long>(codes[k])),
                              std::move(texts[k]));
}

}  // namespace

std::string decoded_level(const py::object& encoder, long long code,
                          const std::function<std::string()>& decode,
                          const std::function<std::vector<std::int64_t>()>& column_codes) {
    if (g_cache == nullptr) return decode();
    TreeCache& cache = *g_cache;
    const auto key = std::make_pair(encoder.ptr(), code);
    if (cache.batched.insert(encoder.ptr()).second) {
        cache.encoders.push_back(encoder);
        const std::vector<std::int64_t> codes = column_codes();
        if (!codes.empty()) decode_codes(cache, encoder, codes);
    }
    if (const auto found = cache.decoded.find(key); found != cache.decoded.end()) return found->second;
    std::string shown = decode();
    cache.decoded.emplace(key, shown);
    return shown;
}

TreeScope::TreeScope() : cache_(g_cache == nullptr ? new TreeCache : nullptr) {
    if (cache_ != nullptr) g_cache = static_cast<TreeCache*>(cache_);
}

TreeScope::~TreeScope() {
    if (cache_ == nullptr) return;
    g_cache = nullptr;
    delete static_cast<TreeCache*>(cache_);
}

// ---------------------------------------------------------------------------------------
// The search through the node's scorer methods

namespace {

CandidateColumns candidate_columns(const py::object& x, const py::object& categorical,
                                   const py::object& continuous, const py::object& protected_name,
                                   const py::object& score_feature, py::ssize_t features) {
    CandidateColumns found{x, categorical, continuous, protected_name, score_feature, features, {}};
    const py::object columns = x.attr("columns");
    for (py::ssize_t col = 0; col < features; ++col) {
        const py::object name = columns[py::int_(col)];
        if (compare(name, protected_name, Py_EQ) || compare(name, score_feature, Py_EQ)) continue;
        if (contains(categorical, name))
            found.columns.emplace_back(col, name, true);
        else if (contains(continuous, name))
            found.columns.emplace_back(col, name, false);
    }
    return found;
}

}  // namespace

void walk_candidate_columns(
    const py::object& self,
    const std::function<void(py::ssize_t col, const py::object& name, bool categorical)>& visit) {
    const py::object x = self.attr("x");
    const py::object categorical = self.attr("categorical");
    const py::object continuous = self.attr("continuous");
    const py::object protected_name = self.attr("protected");
    const py::object score_feature = self.attr("score_feature");
    const auto features = self.attr("number_of_features").cast<py::ssize_t>();
    // Every node of a tree holds the same table and configuration objects: while a tree scope
    // lives, the candidates are worked out once for them.
    std::shared_ptr<const CandidateColumns> candidates;
    if (g_cache != nullptr) {
        for (const auto& kept : g_cache->candidates)
            if (kept->made_for(x, categorical, continuous, protected_name, score_feature, features))
                candidates = kept;
        if (!candidates) {
            candidates = std::make_shared<const CandidateColumns>(
                candidate_columns(x, categorical, continuous, protected_name, score_feature, features));
            g_cache->candidates.push_back(candidates);
        }
    } else {
        candidates = std::make_shared<const CandidateColumns>(
            candidate_columns(x, categorical, continuous, protected_name, score_feature, features));
    }
    for (const auto& [col, name, is_categorical] : candidates->columns) {
        if (debug_enabled())
            debug(std::string(is_categorical ? "Testing split on categorical colummn "
                                             : "Testing split on continuous colummn ") +
                  text(name));
        visit(col, name, is_categorical);
    }
}

void search_categorical(const py::object& self, py::ssize_t col, const Consider& consider) {
    py::list values = distinct_values(node_column(self.attr("x"), col, self.attr("mask")));
    if (values.size() > 1)
        consider(self.attr("score_split_categorical")(col), col, values);
    else if (debug_enabled())
        debug("No split");
}

void search_continuous(const py::object& self, py::ssize_t col, const py::object& name,
                       const Consider& consider) {
    const py::object values = node_column(self.attr("x"), col, self.attr("mask"));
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
    walk_candidate_columns(self, [&](py::ssize_t col, const py::object& name, bool categorical) {
        if (categorical)
            search_categorical(self, col, consider);
        else
            search_continuous(self, col, name, consider);
    });
    return py::make_tuple(best_score, best_column, best_items);
}

}  // namespace zorv::tree

// The issue trees' tree scope: each tree's table and the node last prepared, the columns of
// every frame read while a TreeScope lives, the levels decoded for segment names and the
// candidate columns of each tree configuration, each worked out once per scope.
#include "zorv_core/decisiontree_scope.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "engine/segment_rows.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/utils.hpp"

namespace zorv::tree {

using engine::IssueKind;
using support::without_gil;

namespace {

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
    std::shared_ptr<Prepared> last;
    py::object last_rows;  // the mask or positions `last` was made from
    // The frames read in this scope (held, so their identity stays theirs) and their columns.
    std::vector<std::pair<py::object, std::shared_ptr<std::vector<ColumnData>>>> frames;
    // The text of each (encoder, code) shown in a segment name in this scope, and the encoders
    // (held, for the same reason).
    std::map<std::pair<PyObject*, long long>, std::string> decoded;
    std::vector<py::object> encoders;
    std::set<PyObject*> batched;  // the encoders asked for a whole column's codes already
    // The candidate columns of the trees searched in this scope.
    std::vector<std::shared_ptr<const CandidateColumns>> candidates;

    // Let go of the tables after the first `kept`, and of the node last prepared when its table
    // is one of them. The cache is consistent before anything is released: releasing a Python
    // object may run code that grows a tree in this scope.
    void release_tables_after(std::size_t kept) {
        if (tables.size() <= kept) return;
        std::vector<std::shared_ptr<TreeTable>> released(std::make_move_iterator(tables.begin() + kept),
                                                         std::make_move_iterator(tables.end()));
        tables.erase(tables.begin() + kept, tables.end());
        std::shared_ptr<Prepared> released_node;
        py::object released_rows;
        if (last && std::find(tables.begin(), tables.end(), last->tree) == tables.end()) {
            released_node = std::move(last);
            released_rows = std::move(last_rows);
        }
    }
};

thread_local TreeCache* g_cache = nullptr;

}  // namespace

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
    // A copy: the array (or the one a Series views) stays the caller's, and a class's code may
    // resize it in place while the tree's nodes are still read through this table.
    y_values_ = support::lazy_attr<"numpy", "array">()(y_values_);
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
    // Read only: a mask made from a read-only y (a pandas Series' values) cannot be written.
    std::optional<const Mask> positive;
    if (table.kind == IssueKind::skew) {
        positive.emplace(row_test(y, self.attr("positive_class"), "eq"));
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

std::unique_ptr<Prepared> Prepared::make(const py::object& self, IssueKind kind,
                                         std::shared_ptr<TreeTable> tree) {
    if (!tree) tree = TreeTable::make(self, kind);
    if (!tree) return nullptr;
    auto p = std::make_unique<Prepared>();
    p->tree = std::move(tree);
    p->self = self;
    if (const py::object held = held_mask(self)) {
        const Mask mask = as_mask(held);
        if (static_cast<std::size_t>(mask.size()) != p->tree->rows_of_x) return nullptr;
        p->mask_ = mask;
    }
    // The node's rows are checked against its table as it is now; the engine reads the columns
    // the tree's table holds, read when the table was made: each row must be a row of them.
    std::vector<std::size_t> rows = node_rows(self);
    if (!rows.empty() && rows.back() >= p->tree->rows_of_x)
        throw py::value_error("the node's row positions do not fit its table");
    p->node = std::make_unique<engine::IssueNode>(p->tree->table, std::move(rows));
    engine::IssueNode& node = *p->node;
    if (!without_gil(node.size(), [&] { return node.load(p->tree->scored); })) return nullptr;
    return p;
}

std::shared_ptr<std::vector<ColumnData>> frame_columns(const py::object& x, std::size_t features) {
    if (g_cache != nullptr)
        for (const auto& [frame, columns] : g_cache->frames)
            if (frame.is(x) && columns->size() == features) return columns;
    auto columns = std::make_shared<std::vector<ColumnData>>(features);
    if (g_cache != nullptr) g_cache->frames.emplace_back(x, columns);
    return columns;
}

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

std::shared_ptr<Prepared> prepare(const py::object& self, IssueKind kind) {
    if (g_cache == nullptr) return Prepared::make(self, kind, nullptr);
    TreeCache& cache = *g_cache;
    const py::object rows = rows_source(self);
    if (cache.last && cache.last->self.is(self) && cache.last_rows.is(rows) &&
        cache.last->tree->serves(self, kind))
        return cache.last;
    // The latest table that serves the node: the one of its own tree is usually the last.
    std::shared_ptr<TreeTable> tree;
    for (auto table = cache.tables.rbegin(); table != cache.tables.rend() && !tree; ++table)
        if ((*table)->serves(self, kind)) tree = *table;
    if (!tree) {
        tree = TreeTable::make(self, kind);
        if (!tree) return nullptr;
        cache.tables.push_back(tree);
    }
    std::shared_ptr<Prepared> prepared = Prepared::make(self, kind, std::move(tree));
    // The node it replaces goes once the cache holds this one: releasing it may run Python code.
    std::swap(cache.last, prepared);
    py::object replaced_rows = std::exchange(cache.last_rows, cache.last ? rows : py::object());
    return cache.last;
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

namespace {

constexpr std::size_t kKeepsTables = static_cast<std::size_t>(-1);

}  // namespace

// A scope nested in the outermost one is a tree's construction or growth, and the tables made
// while it lives go when it ends; a child's constructor keeps them for the growth that made
// the child.
TreeScope::TreeScope(bool growth_child)
    : cache_(g_cache == nullptr ? new TreeCache : nullptr),
      tables_found_(g_cache == nullptr || growth_child ? kKeepsTables : g_cache->tables.size()) {
    if (cache_ != nullptr) g_cache = static_cast<TreeCache*>(cache_);
}

TreeScope::~TreeScope() {
    if (cache_ == nullptr) {
        if (tables_found_ != kKeepsTables && g_cache != nullptr) g_cache->release_tables_after(tables_found_);
        return;
    }
    g_cache = nullptr;
    delete static_cast<TreeCache*>(cache_);
}

// ---------------------------------------------------------------------------------------
// The candidate columns of the search through the node's scorer methods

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

}  // namespace zorv::tree

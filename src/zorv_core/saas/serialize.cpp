// The object tree: a stored record and every row reachable from it through the record
// classes' relationships, grouped by table and keyed by row id, with links written as small
// references. It is built from SQLAlchemy's description of each record class (its mapped
// columns and relationships), so it follows the schema without a list of its own.
//
// Reading the graph row by row would cost one statement per relationship of every row, and a
// project's tree holds all of its pipelines. So the rows are first loaded level by level: the
// rows found at one level that miss a column or a collection are queried again, per record
// class, with every collection loaded by `selectinload`, which fetches the related rows of all
// of them in one statement per collection; links to single rows are then found in the
// session's identity map. The number of statements follows the depth of the graph, not the
// number of rows, and the walk that writes the tree reads only loaded attributes.
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"

namespace zorv {

namespace {

// Rows of this table are written as references only: never in the tree, never followed.
constexpr const char* kSkippedTable = "user";
// Rows per reloading statement, below every SQLite version's limit of bound parameters.
constexpr std::size_t kChunk = 500;

const py::object& inspect() { return support::lazy_attr<"sqlalchemy", "inspect">(); }

const py::object& id_key() {
    return support::lazy([] { return py::object(py::str("id")); });
}

py::object table_name(const py::object& mapper) { return mapper.attr("local_table").attr("name"); }

py::dict make_ref(const py::object& table, const py::object& id) {
    py::dict ref;
    ref["__tablename__"] = table;
    ref["id"] = id;
    return ref;
}

py::dict record_ref(py::object row) {
    return make_ref(table_name(inspect()(row).attr("mapper")), row.attr(id_key()));
}

struct Link {
    py::object key;
    bool many;
};

// What the tree needs of a record class, read once per tree from its mapper.
struct RecordClass {
    py::object mapper;
    py::object table;
    bool skipped = false;
    std::vector<py::object> columns;  // keys of the mapped columns, in declaration order
    std::vector<Link> links;
    py::set reloaded;  // the column and collection keys that `Tree::reload` loads
};

// A column value as the tree writes it; an empty object for a byte string, which is left out.
py::object column_value(py::object value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr())) return value;
    if (py::isinstance(value, support::lazy_attr<"datetime", "datetime">())) return value.attr("isoformat")();
    if (py::isinstance(value, support::lazy_attr<"enum", "Enum">())) return value.attr("value");
    if (py::isinstance<py::bytes>(value)) return py::object();
    return value;
}

class Tree {
    using Frontier = std::vector<std::pair<const RecordClass*, py::list>>;

public:
    explicit Tree(py::dict tree) : tree_(std::move(tree)) {}

    const RecordClass& record_class(const py::handle& row) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(row.ptr()));
        auto found = classes_.find(type);
        if (found != classes_.end()) return found->second;
        RecordClass cls;
        cls.mapper = inspect()(py::handle(type));
        cls.table = table_name(cls.mapper);
        cls.skipped = cls.table.equal(py::str(kSkippedTable));
        for (py::handle column : cls.mapper.attr("column_attrs")) {
            cls.columns.push_back(column.attr("key"));
            cls.reloaded.add(column.attr("key"));
        }
        for (py::handle relationship : cls.mapper.attr("relationships")) {
            Link link{relationship.attr("key"), support::truthy(relationship.attr("uselist"))};
            if (link.many) cls.reloaded.add(link.key);
            cls.links.push_back(std::move(link));
        }
        types_.append(py::handle(type));  // keeps the key's type alive with the cache
        return classes_.emplace(type, std::move(cls)).first->second;
    }

    // Load the graph reachable from `record` level by level (see the top of the file). Rows
    // without an identity (never flushed) and rows outside a session are left to the walk.
    void preload(const py::object& record) {
        py::object state = inspect()(record);
        py::object session = state.attr("session");
        if (session.is_none() || state.attr("key").is_none()) return;
        seen(record);
        Frontier frontier;
        add(frontier, record_class(record), record);
        while (!frontier.empty()) {
            Frontier next;
            for (const auto& [cls, rows] : frontier) {
                reload(session, *cls, rows);
                for (py::handle row : rows)
                    for (const Link& link : cls->links) discover(next, row.attr(link.key), link.many);
            }
            frontier = std::move(next);
        }
    }

    // Write `record` and what it reaches into the tree: a placeholder first, so a walk that
    // comes back to this row through a cycle stops there, then the columns, then the links.
    void walk(const py::object& record) {
        const RecordClass& cls = record_class(record);
        if (cls.skipped) return;
        py::object id = record.attr(id_key());
        py::object rows = tree_.attr("setdefault")(cls.table, py::dict());
        if (support::contains(rows, id)) return;
        rows[id] = py::dict();
        py::dict data;
        for (const py::object& key : cls.columns) {
            py::object value = column_value(record.attr(key));
            if (value) data[key] = value;
        }
        for (const Link& link : cls.links) {
            py::object value = record.attr(link.key);
            if (value.is_none()) continue;
            if (link.many) {
                py::list refs;
                for (py::handle row : value) {
                    py::object related = py::reinterpret_borrow<py::object>(row);
                    walk(related);
                    refs.append(make_ref(record_class(related).table, related.attr(id_key())));
                }
                data[link.key] = refs;
            } else {
                walk(value);
                data[link.key] = make_ref(record_class(value).table, value.attr(id_key()));
            }
        }
        rows[id] = data;
    }

    const py::dict& tree() const { return tree_; }

private:
    bool seen(const py::handle& row) {
        if (!seen_.insert(row.ptr()).second) return true;
        held_.append(row);
        return false;
    }

    static void add(Frontier& frontier, const RecordClass& cls, const py::handle& row) {
        for (auto& [known, rows] : frontier)
            if (known == &cls) return rows.append(row);
        py::list rows;
        rows.append(row);
        frontier.emplace_back(&cls, rows);
    }

    // Put the rows of a link value that the walk has not met into the next level.
    void discover(Frontier& next, const py::object& value, bool many) {
        if (value.is_none()) return;
        const auto found = [&](const py::handle& row) {
            if (seen(row)) return;
            const RecordClass& cls = record_class(row);
            if (!cls.skipped) add(next, cls, row);
        };
        if (!many) return found(value);
        for (py::handle row : value) found(row);
    }

    // Query again those of `rows` (all of one record class) that miss a column or a
    // collection, with every collection loaded by selectinload. Rows already in the session
    // keep their identity; what was expired or never loaded of them is filled in. Rows that a
    // collection load has just brought in have their columns and are not queried again for
    // their links to single rows, whose loader takes a row of the session's identity map
    // without a statement.
    static void reload(const py::object& session, const RecordClass& cls, const py::list& rows) {
        py::object primary_key = cls.mapper.attr("primary_key");
        if (py::len(primary_key) != 1) return;  // left to the walk's own loading
        py::list ids;
        for (py::handle row : rows) {
            py::object state = inspect()(row);
            py::object identity = state.attr("identity");
            if (!identity.is_none() && py::len(cls.reloaded.attr("intersection")(state.attr("unloaded"))) > 0)
                ids.append(identity[py::int_(0)]);
        }
        if (py::len(ids) == 0) return;
        py::object mapped = cls.mapper.attr("class_");
        const py::object& selectinload = support::lazy_attr<"sqlalchemy.orm", "selectinload">();
        py::list options;
        for (const Link& link : cls.links)
            if (link.many) options.append(selectinload(mapped.attr(link.key)));
        py::object key_column = primary_key[py::int_(0)];
        const std::size_t count = py::len(ids);
        for (std::size_t start = 0; start < count; start += kChunk) {
            py::object chunk = ids[py::slice(start, std::min(count, start + kChunk), 1)];
            session.attr("query")(mapped)
                .attr("filter")(key_column.attr("in_")(chunk))
                .attr("options")(*options)
                .attr("all")();
        }
    }

    py::dict tree_;
    std::unordered_map<PyObject*, RecordClass> classes_;
    py::list types_;
    std::unordered_set<PyObject*> seen_;
    py::list held_;  // the rows in `seen_`, alive while their addresses are keys
};

py::dict create_object_tree(py::object record, py::object tree_arg) {
    Tree tree(tree_arg.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(tree_arg));
    const RecordClass& cls = tree.record_class(record);
    if (cls.skipped) return tree.tree();
    // A tree that holds the row already is returned before anything is loaded for it.
    py::object identity = inspect()(record).attr("identity");
    py::object id = !identity.is_none() && py::len(identity) == 1 ? py::object(identity[py::int_(0)])
                                                                  : py::object(record.attr(id_key()));
    py::object rows = tree.tree().attr("get")(cls.table);
    if (!rows.is_none() && support::contains(rows, id)) return tree.tree();
    tree.preload(record);
    tree.walk(record);
    return tree.tree();
}

}  // namespace

void init_saas_serialize(py::module_& m) {
    const py::object& typing = support::lazy_module<"typing">();
    py::object builtins = py::module_::import("builtins");
    py::object row = typing.attr("Dict")[py::make_tuple(builtins.attr("str"), typing.attr("Any"))];
    py::object rows = typing.attr("Dict")[py::make_tuple(builtins.attr("int"), row)];
    m.attr("ObjectTree") = typing.attr("Dict")[py::make_tuple(builtins.attr("str"), rows)];

    support::def_function(m, "_record_ref", &record_ref, py::arg("row"),
                          "The reference of a record: {'__tablename__': its table, 'id': its id}.");
    support::def_function(m, "create_object_tree", &create_object_tree, py::arg("record"),
                          support::none_arg("_tree"),
                          "Add `record` and every row reachable from it through the record classes'\n"
                          "relationships to `_tree` (a new tree when None) and return the tree: table\n"
                          "name -> row id -> the row's columns (date-times as ISO texts, enumeration\n"
                          "members as their values, byte strings left out) followed by its\n"
                          "relationships as references. Each row is written once; rows of the table\n"
                          "'user' only as references. The rows are read through the record's session\n"
                          "and nothing is changed.");
}

}  // namespace zorv

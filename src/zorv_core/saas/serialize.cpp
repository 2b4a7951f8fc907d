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
// session's identity map, and the rows they name that the session does not hold yet are
// queried with the next level. The number of statements follows the depth of the graph, not
// the number of rows, and the walk that writes the tree reads only loaded attributes.
//
// Binary columns (a pipeline's pickled form, often megabytes) are never loaded: the tree only
// says whether such a column is empty, so every query here defers them, and one statement per
// record class asks the database which of the rows that do not hold their value have none.
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// Rows of this table are written as references only: never in the tree, never followed.
constexpr const char* kSkippedTable = "user";
// Rows per reloading statement, below every SQLite version's limit of bound parameters.
constexpr std::size_t kChunk = 500;

const py::object& inspect() { return support::lazy_attr<"sqlalchemy", "inspect">(); }

// The instance state of a mapped row (what `inspect(row)` gives, without its lookup of the
// inspection registry).
py::object state_of(const py::handle& row) {
    return support::lazy_attr<"sqlalchemy.orm.attributes", "instance_state">()(row);
}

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

// Whether the values of a mapped column are byte strings (its type's Python type is bytes).
bool is_binary(const py::handle& column_property) {
    py::object type = column_property.attr("columns")[py::int_(0)].attr("type");
    try {
        return py::object(type.attr("python_type")).is(py::type::of(py::bytes()));
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_NotImplementedError)) return false;  // a type without a Python type
        throw;
    }
}

struct Column {
    py::object key;
    int binary = -1;  // the column's position among the class's binary columns, or -1
};

struct Link {
    py::object key;
    bool many;
    py::object target;  // the related class
    // For a link to a single row by a foreign key to that row's primary key: the key of the
    // foreign-key column, so the related row can be named without loading the link.
    py::object foreign_key;
};

// What the tree needs of a record class, read once per tree from its mapper.
struct RecordClass {
    py::object mapper;
    py::object mapped;  // the class itself
    py::object table;
    bool skipped = false;
    std::vector<Column> columns;     // the mapped columns, in declaration order
    std::vector<py::object> binary;  // keys of the binary columns, in declaration order
    std::vector<Link> links;
    py::set reloaded;                 // the column and collection keys that `Tree::reload` loads
    std::optional<py::list> options;  // the loader options of `Tree::reload`, made when first needed
};

// The key of the foreign-key column of a link to one row through that row's single-column
// primary key, or an empty object for any other link.
py::object foreign_key_of(const py::object& mapper, const py::handle& relationship) {
    if (support::truthy(relationship.attr("uselist")) || !relationship.attr("secondary").is_none() ||
        !py::object(relationship.attr("direction").attr("name")).equal(py::str("MANYTOONE")))
        return py::object();
    py::object pairs = relationship.attr("local_remote_pairs");
    py::object target_key = relationship.attr("mapper").attr("primary_key");
    if (py::len(pairs) != 1 || py::len(target_key) != 1) return py::object();
    py::object pair = pairs[py::int_(0)];
    if (!pair[py::int_(1)].is(target_key[py::int_(0)])) return py::object();
    return mapper.attr("get_property_by_column")(pair[py::int_(0)]).attr("key");
}

// A column value as the tree writes it; an empty object for a byte string, which is left out.
py::object column_value(py::object value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr())) return value;
    if (py::isinstance(value, support::lazy_attr<"datetime", "datetime">())) return value.attr("isoformat")();
    if (py::isinstance(value, support::lazy_attr<"enum", "Enum">())) return value.attr("value");
    if (py::isinstance<py::bytes>(value)) return py::object();
    // A JSON value read back with its types (a project's KPIs) holds not-a-number and
    // infinities as floats: the tree, strict JSON, holds them as the texts they are stored as.
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))
        return module_attr("db.serializer", "_walk_object_for_floats")(value);
    return value;
}

class Tree {
    // One level of the preload: per record class, the rows met and the primary keys of rows
    // that links name and the session does not hold yet.
    struct Pending {
        RecordClass* cls;
        py::list rows;
        py::list ids;
    };
    using Frontier = std::vector<Pending>;

    // A row whose walk is in progress: its data so far and where its links stand.
    struct Visit {
        const RecordClass* cls;
        py::object record;
        py::object id;
        py::object rows;  // the tree's map of the row's table
        py::dict data;
        std::size_t link = 0;
        bool in_collection = false;  // while the collection of `links[link]` is walked:
        py::list items;              // its rows,
        std::size_t item = 0;        // the position of the next one
        py::list refs;               // and the references written so far
    };

public:
    explicit Tree(py::dict tree) : tree_(std::move(tree)) {}

    RecordClass& record_class(const py::handle& row) {
        return class_of(reinterpret_cast<PyObject*>(Py_TYPE(row.ptr())));
    }

    // Load the graph reachable from `record` level by level (see the top of the file), then
    // learn which binary columns are empty. Rows without an identity (never flushed) and rows
    // outside a session are left to the walk.
    void preload(const py::object& record) {
        py::object state = state_of(record);
        py::object session = state.attr("session");
        if (session.is_none() || state.attr("key").is_none()) return;
        seen(record);
        Frontier frontier;
        pending(frontier, record_class(record)).rows.append(record);
        while (!frontier.empty()) {
            Frontier next;
            for (Pending& level : frontier) {
                reload(session, level);
                for (py::handle row : level.rows) discover(next, row);
            }
            frontier = std::move(next);
        }
        probe_binary(session);
    }

    // Write `record` and what it reaches into the tree. A row gets a placeholder when the walk
    // first reaches it, so a walk that comes back to it through a cycle stops there; its data
    // (columns, then links as references) takes the placeholder's place once every row it
    // links to is walked. The rows in progress are kept on a stack of their own rather than
    // the thread's, so a chain of any length (parent and child pipelines) is walked alike.
    void walk(const py::object& record) {
        std::vector<Visit> stack;
        open(stack, record);
        while (!stack.empty()) {
            py::object related = next_related(stack.back());
            if (related) {
                open(stack, related);
                continue;
            }
            Visit& done = stack.back();
            done.rows[done.id] = done.data;
            stack.pop_back();
        }
    }

    const py::dict& tree() const { return tree_; }

private:
    RecordClass& class_of(PyObject* type) {
        auto found = classes_.find(type);
        if (found != classes_.end()) return found->second;
        RecordClass cls;
        cls.mapped = py::reinterpret_borrow<py::object>(type);
        cls.mapper = inspect()(cls.mapped);
        cls.table = table_name(cls.mapper);
        cls.skipped = cls.table.equal(py::str(kSkippedTable));
        for (py::handle column : cls.mapper.attr("column_attrs")) {
            Column entry{column.attr("key")};
            if (is_binary(column)) {
                entry.binary = static_cast<int>(cls.binary.size());
                cls.binary.push_back(entry.key);
            } else {
                cls.reloaded.add(entry.key);
            }
            cls.columns.push_back(std::move(entry));
        }
        for (py::handle relationship : cls.mapper.attr("relationships")) {
            Link link{relationship.attr("key"), support::truthy(relationship.attr("uselist")),
                      relationship.attr("mapper").attr("class_"), foreign_key_of(cls.mapper, relationship)};
            if (link.many) cls.reloaded.add(link.key);
            cls.links.push_back(std::move(link));
        }
        types_.append(cls.mapped);  // keeps the key's type alive with the cache
        return classes_.emplace(type, std::move(cls)).first->second;
    }

    bool seen(const py::handle& row) {
        if (!seen_.insert(row.ptr()).second) return true;
        held_.append(row);
        return false;
    }

    static Pending& pending(Frontier& frontier, RecordClass& cls) {
        for (Pending& known : frontier)
            if (known.cls == &cls) return known;
        return frontier.emplace_back(Pending{&cls, py::list(), py::list()});
    }

    // Put the rows that `row`'s links reach and the walk has not met into the next level. A
    // link to a single row that is not loaded is not read here: that could load the related
    // row whole, or refresh all of it while it is expired. Its foreign key names the row, which
    // the next level takes from the session or else queries, once for all links that name it.
    void discover(Frontier& next, const py::handle& row) {
        RecordClass& cls = record_class(row);
        py::object loaded = row.attr("__dict__");
        const bool persistent = !state_of(row).attr("key").is_none();
        const auto found = [&](const py::handle& related) {
            if (seen(related)) return;
            RecordClass& related_cls = record_class(related);
            if (!related_cls.skipped) pending(next, related_cls).rows.append(related);
        };
        for (const Link& link : cls.links) {
            if (link.many || !link.foreign_key || !persistent || support::contains(loaded, link.key)) {
                py::object value = row.attr(link.key);
                if (value.is_none()) continue;
                if (!link.many) {
                    found(value);
                    continue;
                }
                for (py::handle related : value) found(related);
                continue;
            }
            RecordClass& target = class_of(link.target.ptr());
            if (target.skipped) continue;  // read by the walk for its reference only
            py::object id = row.attr(link.foreign_key);
            if (id.is_none()) continue;
            py::tuple named = py::make_tuple(target.mapped, id);
            if (support::contains(requested_, named)) continue;
            requested_.add(named);
            pending(next, target).ids.append(id);
        }
    }

    static py::object in_session(const py::object& session, const RecordClass& cls, const py::object& id) {
        py::object key = cls.mapper.attr("identity_key_from_primary_key")(py::make_tuple(id));
        return session.attr("identity_map").attr("get")(key);
    }

    // The loader options of `cls`'s queries: its binary columns deferred, and each collection
    // loaded by selectinload. The related rows of a class with binary columns are loaded with
    // their primary key only: SQLite reaches the columns that follow a large value in a row by
    // stepping through the value's pages, so those rows' columns are read once, when the next
    // level queries the rows that miss them, not again for each collection that holds them.
    const py::list& options(RecordClass& cls) {
        if (cls.options) return *cls.options;
        const py::object& defer = support::lazy_attr<"sqlalchemy.orm", "defer">();
        const py::object& selectinload = support::lazy_attr<"sqlalchemy.orm", "selectinload">();
        py::list made;
        for (const py::object& key : cls.binary) made.append(defer(cls.mapped.attr(key)));
        for (const Link& link : cls.links) {
            if (!link.many) continue;
            py::object option = selectinload(cls.mapped.attr(link.key));
            const RecordClass& target = class_of(link.target.ptr());
            py::object target_key = target.mapper.attr("primary_key");
            if (!target.binary.empty() && py::len(target_key) == 1) {
                py::object key =
                    target.mapper.attr("get_property_by_column")(target_key[py::int_(0)]).attr("key");
                option = option.attr("load_only")(target.mapped.attr(key));
            } else {
                for (const py::object& key : target.binary)
                    option = option.attr("defer")(target.mapped.attr(key));
            }
            made.append(option);
        }
        cls.options = made;
        return *cls.options;
    }

    // Query, per chunk of primary keys, those of the level's rows that miss a column or a
    // collection and the rows that links named, with the options above. Rows already in the
    // session keep their identity; what was expired or never loaded of them is filled in. The
    // named rows that exist join the level's rows.
    void reload(const py::object& session, Pending& level) {
        RecordClass& cls = *level.cls;
        py::object primary_key = cls.mapper.attr("primary_key");
        if (py::len(primary_key) != 1) return;  // left to the walk's own loading
        // The rows that links named: those the session holds join the level, the others are
        // queried with it.
        py::list named;
        for (py::handle id : level.ids) {
            py::object row = in_session(session, cls, py::reinterpret_borrow<py::object>(id));
            if (row.is_none())
                named.append(id);
            else if (!seen(row))
                level.rows.append(row);
        }
        py::list ids;
        for (py::handle row : level.rows) {
            py::object state = state_of(row);
            py::object identity = state.attr("identity");
            if (!identity.is_none() && py::len(cls.reloaded.attr("intersection")(state.attr("unloaded"))) > 0)
                ids.append(identity[py::int_(0)]);
        }
        for (py::handle id : named) ids.append(id);
        const std::size_t count = py::len(ids);
        py::object key_column = primary_key[py::int_(0)];
        for (std::size_t start = 0; start < count; start += kChunk) {
            py::object chunk = ids[py::slice(start, std::min(count, start + kChunk), 1)];
            py::object found = session.attr("query")(cls.mapped)
                                   .attr("filter")(key_column.attr("in_")(chunk))
                                   .attr("options")(*options(cls))
                                   .attr("all")();
            // The session holds its rows weakly: the named rows are kept from here on.
            for (py::handle row : found)
                if (!seen(row)) level.rows.append(row);
        }
    }

    // Ask `length(column) IS NULL` of the binary columns of every row met that does not hold
    // their value, one statement per record class and chunk. (SQLite reads the whole value for
    // `column IS NULL`, but a blob's length from the row's header.)
    void probe_binary(const py::object& session) {
        std::unordered_map<RecordClass*, py::dict> wanted;  // primary key -> row
        for (py::handle row : held_) {
            RecordClass& cls = record_class(row);
            if (cls.binary.empty() || cls.skipped || py::len(cls.mapper.attr("primary_key")) != 1) continue;
            py::object state = state_of(row);
            py::object identity = state.attr("identity");
            if (identity.is_none()) continue;
            py::object loaded = state.attr("dict");
            for (const py::object& key : cls.binary)
                if (!support::contains(loaded, key)) {
                    wanted[&cls][identity[py::int_(0)]] = row;
                    break;
                }
        }
        for (auto& [cls, rows] : wanted) {
            py::list columns;
            columns.append(cls->mapper.attr("primary_key")[py::int_(0)]);
            const py::object& length = support::lazy_attr<"sqlalchemy", "func">().attr("length");
            for (const py::object& key : cls->binary)
                columns.append(length(cls->mapped.attr(key)).attr("is_")(py::none()));
            py::list ids(rows.attr("keys")());
            const std::size_t count = py::len(ids);
            for (std::size_t start = 0; start < count; start += kChunk) {
                py::object chunk = ids[py::slice(start, std::min(count, start + kChunk), 1)];
                py::object result = session.attr("query")(*columns)
                                        .attr("filter")(columns[0].attr("in_")(chunk))
                                        .attr("all")();
                for (py::handle found : result) {
                    std::vector<bool> empty;
                    for (std::size_t i = 1; i <= cls->binary.size(); ++i)
                        empty.push_back(support::truthy(found[py::int_(i)]));
                    py::object row = rows[py::object(found[py::int_(0)])];
                    empty_binary_[row.ptr()] = std::move(empty);
                }
            }
        }
    }

    // The entry of a binary column: the value the row holds (a byte string is left out), else
    // null when the column is empty and nothing when it holds bytes, as probed; a row the probe
    // did not reach has its value read.
    py::object binary_value(const py::object& record, const Column& column) {
        auto probed = empty_binary_.find(record.ptr());
        if (probed != empty_binary_.end())
            return probed->second[static_cast<std::size_t>(column.binary)] ? py::none() : py::object();
        py::object loaded = state_of(record).attr("dict");
        if (support::contains(loaded, column.key)) return column_value(loaded[column.key]);
        return column_value(record.attr(column.key));
    }

    // Start the walk of `record` unless it is a skipped row or in the tree already: its
    // placeholder, then its columns.
    void open(std::vector<Visit>& stack, const py::object& record) {
        RecordClass& cls = record_class(record);
        if (cls.skipped) return;
        py::object id = record.attr(id_key());
        py::object rows = tree_.attr("setdefault")(cls.table, py::dict());
        if (support::contains(rows, id)) return;
        rows[id] = py::dict();
        py::dict data;
        for (const Column& column : cls.columns) {
            py::object value =
                column.binary < 0 ? column_value(record.attr(column.key)) : binary_value(record, column);
            if (value) data[column.key] = value;
        }
        stack.push_back(Visit{&cls, record, id, rows, data, 0, false, py::list(), 0, py::list()});
    }

    // The next related row of `visit` to walk, its reference written first; an empty object
    // when every link is written.
    py::object next_related(Visit& visit) {
        const std::vector<Link>& links = visit.cls->links;
        while (visit.link < links.size()) {
            const Link& link = links[visit.link];
            if (visit.in_collection) {
                if (visit.item < py::len(visit.items)) {
                    py::object related = visit.items[visit.item++];
                    visit.refs.append(reference(related));
                    return related;
                }
                visit.data[link.key] = visit.refs;
                visit.in_collection = false;
                ++visit.link;
                continue;
            }
            py::object value = visit.record.attr(link.key);
            if (value.is_none()) {
                ++visit.link;
            } else if (link.many) {
                visit.in_collection = true;
                visit.items = py::list(value);
                visit.item = 0;
                visit.refs = py::list();
            } else {
                visit.data[link.key] = reference(value);
                ++visit.link;
                return value;
            }
        }
        return py::object();
    }

    py::dict reference(const py::object& row) {
        return make_ref(record_class(row).table, row.attr(id_key()));
    }

    py::dict tree_;
    std::unordered_map<PyObject*, RecordClass> classes_;
    py::list types_;
    std::unordered_set<PyObject*> seen_;
    py::list held_;      // the rows in `seen_`, alive while their addresses are keys
    py::set requested_;  // (class, primary key) of the rows that links named
    std::unordered_map<PyObject*, std::vector<bool>> empty_binary_;  // per probed row of `held_`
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
                          "and nothing is changed; binary columns (a pipeline's pickled form) are\n"
                          "never loaded, the database is asked which are empty.");
}

}  // namespace zorv

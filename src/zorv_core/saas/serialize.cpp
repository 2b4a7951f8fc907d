// The object tree: a stored record and every row reachable from it through the record
// classes' relationships, grouped by table and keyed by row id, with links written as small
// references. It is built from SQLAlchemy's description of each record class (its mapped
// columns and relationships), so it follows the schema without a list of its own.
//
// Reading the graph row by row would cost one statement per relationship of every row, and a
// project's tree holds all of its pipelines. So the rows are first loaded level by level: the
// rows found at one level are queried again, per record class, with every relationship loaded
// by `selectinload`, which fetches the related rows of all of them in one statement per
// relationship. The number of statements then follows the depth of the graph, not the number
// of rows, and the walk that writes the tree reads only loaded attributes.
#include "support/pyclass.hpp"
#include "zorv_core/modules.hpp"

namespace zorv {

namespace {

// Rows of this table are written as references only: never in the tree, never followed.
constexpr const char* kSkippedTable = "user";
// Rows per reloading statement, below every SQLite version's limit of bound parameters.
constexpr std::size_t kChunk = 500;

const py::object& inspect() { return support::lazy_attr<"sqlalchemy", "inspect">(); }

py::object table_name(const py::object& mapper) { return mapper.attr("local_table").attr("name"); }

bool skipped(const py::object& table) { return table.equal(py::str(kSkippedTable)); }

// The row's id, from its identity when it has one, so an expired row is not loaded for it.
py::object row_id(const py::object& record, const py::object& state) {
    py::object identity = state.attr("identity");
    if (!identity.is_none() && py::len(identity) == 1) return identity[py::int_(0)];
    return record.attr("id");
}

py::dict record_ref(py::object row) {
    py::dict ref;
    ref["__tablename__"] = table_name(inspect()(row).attr("mapper"));
    ref["id"] = row.attr("id");
    return ref;
}

// The related rows a relationship value holds: the collection, the one row, or none.
py::list related_rows(const py::object& relationship, const py::object& value) {
    py::list rows;
    if (value.is_none()) return rows;
    if (support::truthy(relationship.attr("uselist"))) {
        for (py::handle row : value) rows.append(row);
    } else {
        rows.append(value);
    }
    return rows;
}

// Query `rows` (all of one record class) again with every relationship of the class loaded by
// selectinload. Rows already in the session keep their identity; what was expired or never
// loaded of them is filled in.
void reload_with_relationships(const py::object& session, const py::object& mapper, const py::list& rows) {
    py::object primary_key = mapper.attr("primary_key");
    if (py::len(primary_key) != 1) return;  // left to the walk's own loading
    py::object cls = mapper.attr("class_");
    py::object selectinload = support::lazy_attr<"sqlalchemy.orm", "selectinload">();
    py::list options;
    for (py::handle relationship : mapper.attr("relationships"))
        options.append(selectinload(cls.attr(relationship.attr("key"))));
    py::object key_column = primary_key[py::int_(0)];
    const std::size_t count = py::len(rows);
    for (std::size_t start = 0; start < count; start += kChunk) {
        py::list ids;
        for (std::size_t i = start; i < std::min(count, start + kChunk); ++i)
            ids.append(inspect()(rows[i]).attr("identity")[py::int_(0)]);
        session.attr("query")(cls)
            .attr("filter")(key_column.attr("in_")(ids))
            .attr("options")(*options)
            .attr("all")();
    }
}

// Load the graph reachable from `record` level by level (see the top of the file). Rows
// without an identity (never flushed) and rows outside a session are left to the walk.
void preload(const py::object& record) {
    py::object state = inspect()(record);
    py::object session = state.attr("session");
    if (session.is_none() || state.attr("key").is_none()) return;
    py::set seen;
    seen.add(state.attr("key"));
    py::dict frontier;  // mapper -> rows first found at this level, in the order found
    py::list first;
    first.append(record);
    frontier[state.attr("mapper")] = first;
    while (py::len(frontier) > 0) {
        py::dict next;
        for (auto [mapper_handle, found] : frontier) {
            py::object mapper = py::reinterpret_borrow<py::object>(mapper_handle);
            py::list rows = py::reinterpret_borrow<py::list>(found);
            reload_with_relationships(session, mapper, rows);
            py::object relationships = mapper.attr("relationships");
            for (py::handle row : rows) {
                for (py::handle relationship : relationships) {
                    py::object value = row.attr(relationship.attr("key"));
                    for (py::handle related :
                         related_rows(py::reinterpret_borrow<py::object>(relationship), value)) {
                        py::object related_state = inspect()(related);
                        py::object key = related_state.attr("key");
                        if (key.is_none() || seen.contains(key)) continue;
                        seen.add(key);
                        py::object related_mapper = related_state.attr("mapper");
                        if (skipped(table_name(related_mapper))) continue;
                        next.attr("setdefault")(related_mapper, py::list()).attr("append")(related);
                    }
                }
            }
        }
        frontier = next;
    }
}

// A column value as the tree writes it; an empty object for a byte string, which is left out.
py::object column_value(py::object value) {
    if (py::isinstance(value, support::lazy_attr<"datetime", "datetime">())) return value.attr("isoformat")();
    if (py::isinstance(value, support::lazy_attr<"enum", "Enum">())) return value.attr("value");
    if (py::isinstance<py::bytes>(value)) return py::object();
    return value;
}

// Write `record` and what it reaches into `tree`: a placeholder first, so a walk that comes
// back to this row through a cycle stops there, then the columns, then the relationships.
void walk(const py::object& record, const py::dict& tree) {
    py::object state = inspect()(record);
    py::object mapper = state.attr("mapper");
    py::object table = table_name(mapper);
    if (skipped(table)) return;
    py::object id = row_id(record, state);
    py::object rows = tree.attr("setdefault")(table, py::dict());
    if (support::contains(rows, id)) return;
    rows[id] = py::dict();
    py::dict data;
    for (py::handle column : mapper.attr("column_attrs")) {
        py::object key = column.attr("key");
        py::object value = column_value(record.attr(key));
        if (value) data[key] = value;
    }
    for (py::handle relationship : mapper.attr("relationships")) {
        py::object key = relationship.attr("key");
        py::object value = record.attr(key);
        if (value.is_none()) continue;
        if (support::truthy(relationship.attr("uselist"))) {
            py::list refs;
            for (py::handle row : value) {
                py::object related = py::reinterpret_borrow<py::object>(row);
                walk(related, tree);
                refs.append(record_ref(related));
            }
            data[key] = refs;
        } else {
            walk(value, tree);
            data[key] = record_ref(value);
        }
    }
    rows[id] = data;
}

py::dict create_object_tree(py::object record, py::object tree_arg) {
    py::dict tree = tree_arg.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(tree_arg);
    py::object state = inspect()(record);
    py::object table = table_name(state.attr("mapper"));
    if (skipped(table)) return tree;
    py::object rows = tree.attr("get")(table);
    if (!rows.is_none() && support::contains(rows, row_id(record, state))) return tree;
    preload(record);
    walk(record, tree);
    return tree;
}

}  // namespace

void init_saas_serialize(py::module_& m) {
    const py::object& typing = support::lazy_module<"typing">();
    py::object builtins = py::module_::import("builtins");
    py::object row = typing.attr("Dict")[py::make_tuple(builtins.attr("str"), typing.attr("Any"))];
    py::object rows = typing.attr("Dict")[py::make_tuple(builtins.attr("int"), row)];
    m.attr("ObjectTree") = typing.attr("Dict")[py::make_tuple(builtins.attr("str"), rows)];

    support::def_function(m, "_record_ref", &record_ref, py::arg("row"),
                          "_record_ref(row)\n"
                          "\n"
                          "The reference of a record: {'__tablename__': its table, 'id': its id}.");
    support::def_function(m, "create_object_tree", &create_object_tree, py::arg("record"),
                          support::none_arg("_tree"),
                          "create_object_tree(record, _tree=None)\n"
                          "\n"
                          "Add `record` and every row reachable from it through the record classes'\n"
                          "relationships to `_tree` (a new tree when None) and return the tree: table\n"
                          "name -> row id -> the row's columns (date-times as ISO texts, enumeration\n"
                          "members as their values, byte strings left out) followed by its\n"
                          "relationships as references. Each row is written once; rows of the table\n"
                          "'user' only as references. The rows are read through the record's session\n"
                          "and nothing is changed.");
}

}  // namespace zorv

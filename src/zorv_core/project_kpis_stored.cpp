// What a project handle knows of its row's KPI map, and how an update takes what others stored.
//
// Several handles, in this process and in others, report to one project row. An update starts
// from the row as the others left it: the handle's map takes the row's values key by key, except
// where the handle's own value changed since the map last agreed with the row (a value given to
// the constructor, set by hand, or changed by an update that was rolled back). What the map held
// then is kept beside it (`_StoredKpis`): the row's JSON text as that agreement left it (the text
// the update wrote, as the KPI column tells it), and each value's size and fingerprint. A copy
// of the handle (pickle, copy) keeps the sizes and fingerprints, not the text: what was changed
// by hand stays changed there too. A key taken out of the map by hand comes back from the row.
//
// Each step reads no more than what changed:
// - the row still holds the agreed text and the map every key it held: nobody stored since, and
//   the map goes on as it is;
// - else the two texts are cut into their keys' values: a value whose text is as agreed is left
//   alone, one the handle changed is kept, a list that others only appended to is extended by
//   the records appended (the lists of per-run records grow by appending), and only any other
//   value is parsed and taken;
// - a row text that is no JSON object as written here, or no agreed text, is parsed whole.
// So an ordinary update parses nothing and copies nothing, and its passes over the map are the
// one that writes it and the one that fingerprints it, which allocates nothing.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "support/recursion.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/project.hpp"
#include "zorv_core/require.hpp"

namespace zorv::project {

namespace {

// The handle's attribute that holds its `_StoredKpis`.
constexpr const char* kStoredAttr = "_stored_kpis";

// A fingerprint of how a value is stored: a 64-bit mix of its JSON shape and contents, the
// same for two values stored as the same text (a list and a tuple of the same items, 1 and a
// NumPy 1) and, but for a chance of one in 2^64, different for any two stored differently
// (1 and 1.0, 0.0 and -0.0, keys in another order). Every part of the value is mixed in whole
// (each text's characters, each integer's digits, each float's bits), never through `hash()`,
// whose texts' hashes differ from one process to the next: a fingerprint is the same in every
// process (of one byte order), so it travels with a pickled handle. A value holding anything
// else (an object JSON cannot hold) has none.
//
// It is read in place and allocates nothing where the value holds only dicts, lists and tuples of
// their exact types with text keys, and numbers (but integers wider than 64 bits), texts and
// None: reading those runs no code that could change them meanwhile. A value holding anything
// else is read again with owned references taken first.
class Fingerprint {
public:
    std::optional<std::uint64_t> of(const py::handle& value) {
        for (const bool in_place : {true, false}) {
            in_place_ = in_place;
            hash_ = 0;
            switch (add(value)) {
                case Read::done:
                    return hash_;
                case Read::no_json:
                    return std::nullopt;
                case Read::not_in_place:
                    break;
            }
        }
        return std::nullopt;
    }

private:
    enum class Read { done, no_json, not_in_place };
    // What each kind of value is told apart by: its word is mixed in together with its kind's.
    enum Kind : std::uint64_t { kNone = 1, kFalse, kTrue, kInt, kFloat, kText, kList, kDict, kEnd, kWideInt };

    // The running hash takes the next word of `kind`: one multiply and rotate. For a given hash
    // the step is one-to-one in the word and for a given word one-to-one in the hash, so two
    // values that differ in one word always differ, and the order of the words counts.
    void mix(Kind kind, std::uint64_t word = 0) {
        const std::uint64_t z = (hash_ ^ word ^ (kind * 0x2545f4914f6cdd1dULL)) * 0x9e3779b97f4a7c15ULL;
        hash_ = (z << 27) | (z >> 37);
    }

    void add_double(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        mix(kFloat, bits);
    }

    // Whether the integer `value` is wider than 64 bits.
    static bool wide(PyObject* value) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value, &overflow);
        return overflow != 0;
    }

    // `size` bytes from `data`, eight to a word (the last one padded with zeros).
    void add_bytes(Kind kind, const char* data, std::size_t size) {
        std::size_t at = 0;
        for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + at, sizeof word);
            mix(kind, word);
        }
        if (at == size) return;
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, size - at);
        mix(kind, word);
    }

    // An integer of up to 64 bits as its value; a wider one as its length and all its digits
    // (its two's complement bytes, which `int.to_bytes` gives whatever the value's type).
    void add_int(PyObject* value) {
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return mix(kInt, static_cast<std::uint64_t>(small));
        const py::object& int_type = support::lazy_attr<"builtins", "int">();
        // Room for the sign bit too.
        const std::size_t size = int_type.attr("bit_length")(py::handle(value)).cast<std::size_t>() / 8 + 1;
        py::bytes digits =
            int_type.attr("to_bytes")(py::handle(value), size, "little", py::arg("signed") = true);
        mix(kWideInt, size);
        const std::string_view view = digits;
        add_bytes(kWideInt, view.data(), view.size());
    }

    // A text as its length, the width of its characters and the characters themselves, read in
    // place (a text's width is the least that holds its widest character, so equal texts read
    // alike).
    void add_text(PyObject* value) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(value) != 0) throw py::error_already_set();
#endif
        const auto length = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value));
        const auto width = static_cast<std::uint64_t>(PyUnicode_KIND(value));
        mix(kText, (length << 3) | width);
        add_bytes(kText, static_cast<const char*>(PyUnicode_DATA(value)), length * width);
    }

    // A number of one of NumPy's own scalar types, as the encoder writes it.
    Read add_numpy(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) return Read::no_json;
        auto below = [&](const py::object& cls) {
            return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
        };
        auto object = py::reinterpret_borrow<py::object>(value);
        if (below(support::lazy_attr<"numpy", "bool_">()))
            mix(support::truthy(object) ? kTrue : kFalse);
        else if (below(support::lazy_attr<"numpy", "integer">()))
            add_int(py::int_(object).ptr());
        else if (below(support::lazy_attr<"numpy", "floating">()))
            add_double(py::float_(object));
        else
            return Read::no_json;
        return Read::done;
    }

    // A dictionary key as the encoder writes it: a text as itself, the others as texts.
    void add_key(PyObject* key) {
        if (PyUnicode_Check(key)) return add_text(key);
        py::object text = support::lazy_attr<"json", "dumps">()(py::handle(key));
        add_text(text.ptr());
    }

    // Whether reading `value` in place runs no code of anyone's.
    static bool plain(PyObject* value) {
        return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
               PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) || PyDict_CheckExact(value) ||
               PyList_CheckExact(value) || PyTuple_CheckExact(value);
    }

    Read add_dict(const py::handle& value) {
        mix(kDict);
        if (in_place_) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(value.ptr(), &position, &key, &item)) {
                if (!PyUnicode_CheckExact(key) || !plain(item)) return Read::not_in_place;
                add_text(key);
                if (const Read read = add(item); read != Read::done) return read;
            }
        } else {
            for (const auto& [key, item] : support::dict_items(value)) {
                add_key(key.ptr());
                if (const Read read = add(item); read != Read::done) return read;
            }
        }
        mix(kEnd);
        return Read::done;
    }

    Read add_list(const py::handle& value) {
        mix(kList);
        if (in_place_) {
            if (!PyList_CheckExact(value.ptr()) && !PyTuple_CheckExact(value.ptr()))
                return Read::not_in_place;
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value.ptr()); ++i) {
                PyObject* item = PySequence_Fast_GET_ITEM(value.ptr(), i);
                if (!plain(item)) return Read::not_in_place;
                if (const Read read = add(item); read != Read::done) return read;
            }
        } else {
            for (const py::object& item : support::list_items(value))
                if (const Read read = add(item); read != Read::done) return read;
        }
        mix(kEnd);
        return Read::done;
    }

    Read add(const py::handle& value) {
        PyObject* v = value.ptr();
        if (v == Py_None) {
            mix(kNone);
        } else if (PyBool_Check(v)) {
            mix(v == Py_True ? kTrue : kFalse);
        } else if (PyLong_Check(v)) {
            // A wider integer's digits are taken through Python calls, which may collect garbage
            // and so run a finalizer that changes what is read in place.
            if (in_place_ && wide(v)) return Read::not_in_place;
            add_int(v);
        } else if (PyFloat_Check(v)) {
            add_double(PyFloat_AS_DOUBLE(v));
        } else if (PyUnicode_Check(v)) {
            add_text(v);
        } else if (PyDict_Check(v)) {
            if (in_place_ && !PyDict_CheckExact(v)) return Read::not_in_place;
            const support::RecursionGuard level(" fingerprinting a KPI value");
            return add_dict(value);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            const support::RecursionGuard level(" fingerprinting a KPI value");
            return add_list(value);
        } else {
            return in_place_ ? Read::not_in_place : add_numpy(v);
        }
        return Read::done;
    }

    bool in_place_ = true;
    std::uint64_t hash_ = 0;
};

// The fingerprint of `value` as a Python int; none when it has none (it holds what cannot be
// stored, or itself).
py::object fingerprint_of(const py::handle& value) {
    try {
        const std::optional<std::uint64_t> print = Fingerprint().of(value);
        return print ? py::object(py::int_(*print)) : py::object(py::none());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The number of items of a container (read without running code), -1 for anything else.
Py_ssize_t size_of(const py::handle& value) {
    PyObject* v = value.ptr();
    if (PyDict_Check(v)) return PyDict_GET_SIZE(v);
    if (PyList_Check(v)) return PyList_GET_SIZE(v);
    if (PyTuple_Check(v)) return PyTuple_GET_SIZE(v);
    return -1;
}

// How each value of `map` is stored, by key: (its number of items, -1 for no container; its
// fingerprint, None for a value that has none, which counts as changed).
py::dict stored_forms(const py::object& map) {
    py::dict forms;
    for (const auto& [key, value] : support::dict_items(map))
        forms[key] = py::make_tuple(size_of(value), fingerprint_of(value));
    return forms;
}

// Whether `value`, the handle's value of `key`, is not stored as it was when the map agreed
// with the row, as `forms` (of `stored_forms`) says: a container of another size is not, and
// for the rest the fingerprints tell.
bool changed_since(const py::object& forms, const py::object& key, const py::handle& value) {
    if (!support::contains(forms, key)) return true;
    auto form = py::reinterpret_borrow<py::tuple>(forms[key]);
    const auto size = form[0].cast<Py_ssize_t>();
    if (size >= 0 && size != size_of(value)) return true;
    py::object print = form[1];
    return print.is_none() || !fingerprint_of(value).equal(print);
}

// Whether the map still holds every key it held when it agreed with the row, as `forms` says.
bool holds_every_key(const py::dict& kpis, const py::object& forms) {
    for (const auto& [key, form] : support::dict_items(forms))
        if (!kpis.contains(key)) return false;
    return true;
}

// ---- the members of a stored map's text ---------------------------------------------------

// A key of a JSON object as written (quotes included) and the text of its value.
struct Member {
    std::string_view key;
    std::string_view value;
};

// Reads the text of one JSON object, as far as cutting it into its members needs: where each
// string, container and value ends. Gives nothing for a text that is not one JSON object.
class Members {
public:
    explicit Members(std::string_view text) : text_(text) {}

    std::optional<std::vector<Member>> read() {
        std::vector<Member> members;
        skip_blanks();
        if (!take('{')) return std::nullopt;
        skip_blanks();
        if (take('}')) return end_of_text() ? std::optional(members) : std::nullopt;
        while (true) {
            skip_blanks();
            const std::size_t key = at_;
            if (!skip_string()) return std::nullopt;
            const std::size_t key_end = at_;
            skip_blanks();
            if (!take(':')) return std::nullopt;
            skip_blanks();
            const std::size_t value = at_;
            if (!skip_value()) return std::nullopt;
            members.push_back({text_.substr(key, key_end - key), text_.substr(value, at_ - value)});
            skip_blanks();
            if (take(',')) continue;
            if (take('}')) return end_of_text() ? std::optional(members) : std::nullopt;
            return std::nullopt;
        }
    }

private:
    bool more() const { return at_ < text_.size(); }
    bool take(char c) {
        if (!more() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    void skip_blanks() {
        while (more() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    bool end_of_text() {
        skip_blanks();
        return !more();
    }
    // Past the closing quote: the next quote not escaped by an odd run of backslashes.
    bool skip_string() {
        if (!take('"')) return false;
        while (more()) {
            const void* found = std::memchr(text_.data() + at_, '"', text_.size() - at_);
            if (found == nullptr) return false;
            const std::size_t quote = static_cast<const char*>(found) - text_.data();
            std::size_t backslashes = 0;
            while (quote - backslashes > at_ && text_[quote - backslashes - 1] == '\\') ++backslashes;
            at_ = quote + 1;
            if (backslashes % 2 == 0) return true;
        }
        return false;
    }
    // A scalar ends where a separator, a closing bracket or a blank begins.
    bool skip_value() {
        if (!more()) return false;
        const char first = text_[at_];
        if (first == '"') return skip_string();
        if (first != '{' && first != '[') {
            const std::size_t start = at_;
            while (more() && std::strchr(",}] \n\r\t", text_[at_]) == nullptr) ++at_;
            return at_ > start;
        }
        std::size_t depth = 0;
        while (more()) {
            const char c = text_[at_];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The UTF-8 form of the text `text` (kept by `text` itself), as a view.
std::string_view utf8_of(const py::object& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

py::str text_of(std::string_view part) {
    auto text = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(part.data(), static_cast<Py_ssize_t>(part.size()), nullptr));
    if (!text) throw py::error_already_set();
    return text;
}

// The value of the member `key` (written `key_text`) of the map's text, `value` being its
// value's text, read as the KPI column reads the whole map.
py::object read_member(const py::object& key, std::string_view key_text, std::string_view value) {
    std::string object = "{";
    object.append(key_text).append(": ").append(value).append("}");
    py::dict map = models::read_typed_kpis(text_of(object));
    return map[key];
}

// The records appended to the list whose text was `agreed` to make the list whose text is
// `now`; nothing when `now` is not `agreed` with records appended (as the serialiser writes a
// list: items separated by ", ").
std::optional<std::string> appended(std::string_view agreed, std::string_view now) {
    if (agreed.size() < 3 || now.size() <= agreed.size() + 2 || agreed.front() != '[' || agreed.back() != ']')
        return std::nullopt;
    const std::size_t kept = agreed.size() - 1;
    if (now.compare(0, kept, agreed, 0, kept) != 0 || now.substr(kept, 2) != ", ") return std::nullopt;
    return "[" + std::string(now.substr(kept + 2));
}

// ---- the handle's agreement with its row --------------------------------------------------

// The handle's `_StoredKpis`; none when it has none (a handle pickled by an earlier version).
py::object agreed(const py::object& self) {
    py::object stored = support::attr_or_none(self, kStoredAttr);
    return py::isinstance(stored, module().attr("_StoredKpis")) ? stored : py::object(py::none());
}

// Takes each value of the row's text `text` that changed there since `known` and that the
// handle did not change since. Gives false, having taken nothing, when the texts cannot be cut
// into their members.
bool take_changed_members(py::dict& kpis, const py::object& known, const py::object& text) {
    py::object agreed_text = known.attr("text");
    if (agreed_text.is_none()) return false;
    std::optional<std::vector<Member>> now = Members(utf8_of(text)).read();
    std::optional<std::vector<Member>> then = Members(utf8_of(agreed_text)).read();
    if (!now || !then) return false;
    std::unordered_map<std::string_view, std::string_view> agreed_values;
    for (const Member& member : *then) agreed_values[member.key] = member.value;
    py::object forms = known.attr("values");
    for (const Member& member : *now) {
        py::object key = support::lazy_attr<"json", "loads">()(text_of(member.key));
        const auto was = agreed_values.find(member.key);
        const bool held = kpis.contains(key);
        if (held && was != agreed_values.end() && was->second == member.value) continue;
        if (held && changed_since(forms, key, kpis[key])) continue;
        py::object mine = held ? py::object(kpis[key]) : py::object(py::none());
        std::optional<std::string> more = held && was != agreed_values.end() && PyList_Check(mine.ptr())
                                              ? appended(was->second, member.value)
                                              : std::nullopt;
        if (more)
            mine.attr("extend")(read_member(key, member.key, *more));
        else
            kpis[key] = read_member(key, member.key, member.value);
    }
    return true;
}

void keep_agreement(py::object self, py::object stored) { self.attr(kStoredAttr) = std::move(stored); }

// A copy of the handle (pickle, copy) keeps how each value was stored when the map last agreed
// with the row, so that what was changed by hand since stays changed; not the row's text, which
// is as large as the map: the copy's first update reads the row whole.
py::tuple stored_kpis_reduce(py::object self) {
    py::dict state;
    state["text"] = py::none();
    state["values"] = support::attr_or_none(self, "values");
    return py::make_tuple(py::type::of(self), py::tuple(), state);
}

// The JSON text of the row's KPI map as stored, not parsed; nothing when there is no row.
std::optional<py::object> stored_text(const py::object& session, const py::object& id) {
    py::dict parameters;
    parameters["id"] = id;
    py::object row =
        session
            .attr("execute")(
                support::lazy_attr<"sqlalchemy", "text">()("SELECT kpis FROM project WHERE id = :id"),
                parameters)
            .attr("first")();
    if (row.is_none()) return std::nullopt;
    return py::object(row[py::int_(0)]);
}

// The project row `id`, which exists, in `session` without reading it: the one the session
// holds, else one attached as stored, whose columns are read when they are read. The handler
// that stores the map writes it whole and needs nothing else of the row.
py::object attached_row(const py::object& session, const py::object& id) {
    py::object records = models("ProjectRecord");
    py::object key = support::lazy_attr<"sqlalchemy.orm.util", "identity_key">()(records, id);
    py::object row = session.attr("identity_map").attr("get")(key);
    if (!row.is_none()) return row;
    row = records(py::arg("id") = id);
    support::lazy_attr<"sqlalchemy.orm", "make_transient_to_detached">()(row);
    session.attr("add")(row);
    return row;
}

}  // namespace

py::object take_stored_kpis(const py::object& self, const py::object& session) {
    // The text an earlier write of this thread left is forgotten: only this update's counts.
    models::written_kpis_text(py::none());
    py::object id = self.attr("id");
    if (id.is_none()) return py::none();
    require_same_file(self, session);
    std::optional<py::object> stored_map = stored_text(session, id);
    if (!stored_map) return py::none();
    py::object row = attached_row(session, id);
    py::object text = *stored_map;
    if (!py::isinstance<py::str>(text)) return row;
    py::object known = agreed(self);
    py::dict kpis = self.attr("kpis");
    // A key taken out of the map by hand comes back from the row, whoever stored last.
    if (!known.is_none() && text.equal(known.attr("text")) && holds_every_key(kpis, known.attr("values")))
        return row;
    if (!known.is_none() && take_changed_members(kpis, known, text)) return row;
    py::object stored = models::read_typed_kpis(text);
    if (!py::isinstance<py::dict>(stored)) return row;
    py::object forms = known.is_none() ? py::object(py::none()) : py::object(known.attr("values"));
    for (const auto& [key, stored_value] : support::dict_items(stored)) {
        if (!forms.is_none() && kpis.contains(key) && changed_since(forms, key, kpis[key])) continue;
        kpis[key] = stored_value;
    }
    return row;
}

py::object agreement(const py::object& self, const py::object& text) {
    py::object stored = module().attr("_StoredKpis")();
    stored.attr("text") = text;
    stored.attr("values") = stored_forms(self.attr("kpis"));
    return stored;
}

void agree_once_committed(const py::object& self, const py::object& session) {
    // The text the row was given, unless something else than the map was written last: then
    // the row is asked.
    py::object text = models::written_kpis_text(self.attr("kpis"));
    py::object id = self.attr("id");
    if (text.is_none() && !id.is_none()) text = stored_text(session, id).value_or(py::none());
    models::after_commit(session, py::cpp_function(&keep_agreement),
                         py::make_tuple(self, agreement(self, text)));
}

void note_map_as_agreed(const py::object& self) { keep_agreement(self, agreement(self, py::none())); }

void define_stored_kpis(py::module_& m) {
    support::ClassBuilder(m, "_StoredKpis",
                          "What a project handle's KPI map held when it last agreed with its project's\n"
                          "row: `text`, the row's JSON text then (None when not known), and `values`,\n"
                          "how each value was stored then, by key: its number of items (-1 for no\n"
                          "container) and a fingerprint of it.")
        .method("__reduce__", &stored_kpis_reduce,
                "Pickled and copied with `values` alone: `text` is as large as the map, and the\n"
                "copy's first update reads the row whole.")
        .build();
}

}  // namespace zorv::project

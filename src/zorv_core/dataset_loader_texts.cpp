// The loader's warnings about numbers written as texts (see dataset_loader.hpp).
#include <Python.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/gil.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/dataset.hpp"
#include "zorv_core/dataset_loader.hpp"
#include "zorv_core/require.hpp"

namespace zorv::dataset_loader {

namespace {

using support::lazy_attr;

// A text of a column of Python objects, as it reads; one that UTF-8 cannot hold (with a lone
// surrogate) is no number. Runs no Python code.
void add_text(engine::NumberTexts& texts, PyObject* value) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
        PyErr_Clear();
        return texts.add_other();
    }
    texts.add_text({text, static_cast<std::size_t>(size)});
}

// A value of a column of Python objects: a text as it reads; a missing value (None, NaN,
// pd.NA) a gap; a number (not a boolean) a number; anything else other.
void add_value(engine::NumberTexts& texts, const py::handle& value) {
    if (PyUnicode_Check(value.ptr())) {
        add_text(texts, value.ptr());
    } else if (value.is_none() || value.is(lazy_attr<"pandas", "NA">())) {
        texts.add_gap();
    } else if (PyBool_Check(value.ptr()) || py::isinstance(value, lazy_attr<"numpy", "bool_">()) ||
               !py::isinstance(value, lazy_attr<"numbers", "Number">())) {
        texts.add_other();
    } else if (support::truthy(support::rich_compare(value, value, Py_NE))) {
        // NaN is the one number that is not equal to itself (a comparison without the shortcut
        // for one object).
        texts.add_gap();
    } else {
        texts.add_number();
    }
}

// The values of an Arrow string array (pandas' text type backed by pyarrow, or
// ArrowDtype(pa.string())), read from its buffers; nothing for an array of another kind.
std::optional<engine::NumberTexts> arrow_texts(const py::object& values) {
    if (!py::isinstance(values, lazy_attr<"pandas", "arrays.ArrowExtensionArray">())) return std::nullopt;
    const py::object chunks = values.attr("__arrow_array__")().attr("chunks");
    engine::NumberTexts texts;
    for (py::handle chunk : chunks) {
        const std::string type = support::str_text(chunk.attr("type"));
        if (type != "string" && type != "large_string") return std::nullopt;
        const py::list buffers = chunk.attr("buffers")();
        const std::size_t count = py::len(chunk);
        const auto first = py::cast<std::size_t>(chunk.attr("offset"));
        // The chunk and its buffers are held here while the engine reads them.
        const auto view = [&](std::size_t i) -> std::optional<py::buffer_info> {
            if (buffers[i].is_none()) return std::nullopt;
            return py::reinterpret_borrow<py::buffer>(buffers[i]).request();
        };
        const auto validity = view(0), offsets = view(1), data = view(2);
        if (!offsets) return std::nullopt;
        const auto* bits = validity ? static_cast<const std::uint8_t*>(validity->ptr) : nullptr;
        const auto* chars = data ? static_cast<const char*>(data->ptr) : nullptr;
        support::without_gil(count, [&] {
            if (type == "string")
                engine::add_arrow_texts(texts, chars, static_cast<const std::int32_t*>(offsets->ptr), bits,
                                        first, count);
            else
                engine::add_arrow_texts(texts, chars, static_cast<const std::int64_t*>(offsets->ptr), bits,
                                        first, count);
        });
        if (texts.settled()) break;
    }
    return texts;
}

// Whether a column may hold texts: pandas' or Arrow's text type, or Python objects of which one
// is a text (the first, or any that pandas finds beside others: "?" among whole numbers is
// "mixed-integer", among floats "mixed"). Whether they are numbers written as texts is the
// reading's to say, which needs a text among them.
bool texts_or_mixed(const py::object& column) {
    const py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) {
        const auto type = support::lookup(dtype, "type");
        return type && type->is(lazy_attr<"builtins", "str">());
    }
    if (!dtype.equal(py::str("object")) || py::len(column) == 0) return false;
    if (PyUnicode_Check(py::object(column.attr("iloc")[py::int_(0)]).ptr())) return true;
    const auto inferred = py::cast<std::string>(
        lazy_attr<"pandas", "api.types.infer_dtype">()(column, py::arg("skipna") = true));
    return inferred == "string" || inferred == "mixed" || inferred == "mixed-integer";
}

// '?' or '?' and ' ?': the markers as Python writes the texts.
std::string markers_text(const std::vector<std::string>& markers, const char* between) {
    std::string text;
    for (const std::string& marker : markers)
        text += (text.empty() ? "" : between) + support::repr_text(py::str(marker));
    return text;
}

// How the numbers of each writing are written, after "numbers" (none for plain ones). The
// examples are kept as they are: each is the writing it names.
constexpr std::pair<engine::NumberWriting, const char*> kWritten[] = {
    {engine::NumberWriting::thousands, " with commas grouping thousands ('17,865')"},
    {engine::NumberWriting::decimal_comma, " with a decimal comma ('1,5')"},
    {engine::NumberWriting::decimal_points,
     " with a decimal comma and points grouping thousands ('1.234,5')"},
    {engine::NumberWriting::comma_either, " with commas that group thousands or mark decimals ('1,234')"},
};

// How the numbers of a group are written: " with a decimal comma ('1,5') and '?' for missing values".
std::string written(const NumberGroups::Group& group) {
    std::string text;
    for (const auto& [writing, written] : kWritten)
        if (writing == group.writing) text = written;
    if (group.markers.empty()) return text;
    return text + " and " + markers_text(group.markers, " and ") + " for missing values";
}

// What to do about a group, as a sentence that starts in lower case: the reading options of
// pd.read_csv that give the numbers, or the conversion.
std::string advice(const NumberGroups::Group& group, bool read_as_texts) {
    using engine::NumberWriting;
    const std::string na_values = group.markers.empty() ? ""
                                  : group.markers.size() == 1
                                      ? "na_values=" + markers_text(group.markers, "")
                                      : "na_values=[" + markers_text(group.markers, ", ") + "]";
    const std::string and_na_values = na_values.empty() ? "" : " and " + na_values;
    const std::string in_reader = " (in pd.read_csv or dataset_loader_from_csv)";
    const std::string without_str = read_as_texts ? ", and without dtype=str if it was read with it" : "";
    const std::string or_convert = ", or convert them to numbers before loading.";
    switch (group.writing) {
        case NumberWriting::plain:
            if (na_values.empty())
                return std::string("convert them to numbers before loading (pd.to_numeric)") +
                       (read_as_texts ? ", or read the file without dtype=str if it was read with it" : "") +
                       ".";
            return "read the file with " + na_values + in_reader + without_str +
                   ", or convert them before loading with pd.to_numeric(..., errors='coerce'), which turns " +
                   markers_text(group.markers, " and ") + " into missing values.";
        case NumberWriting::thousands:
            return "read the file with thousands=','" + and_na_values + in_reader + without_str + or_convert;
        case NumberWriting::decimal_comma:
            return "read the file with decimal=','" + and_na_values + in_reader + without_str + or_convert;
        case NumberWriting::decimal_points:
            return "read the file with decimal=',' and thousands='.'" + and_na_values + in_reader +
                   without_str + or_convert;
        default:
            // Both readings and what each makes of the example, kept as they are.
            return "read the file with thousands=','" + and_na_values +
                   " if the commas group thousands ('1,234' is then 1234) or with decimal=','" +
                   and_na_values +
                   " if they mark decimals ('1,234' is then 1.234), in pd.read_csv or "
                   "dataset_loader_from_csv" +
                   without_str + or_convert;
    }
}

}  // namespace

void NumberGroups::add(std::size_t position, const py::object& name, const engine::NumberTexts& texts) {
    std::vector<std::string> markers = texts.markers();
    std::sort(markers.begin(), markers.end());
    const auto writing = texts.writing();
    // Groups in the order of the writings, then of their markers.
    auto at = std::find_if(groups_.begin(), groups_.end(), [&](const Group& group) {
        return group.writing > writing || (group.writing == writing && group.markers >= markers);
    });
    if (at == groups_.end() || at->writing != writing || at->markers != markers)
        at = groups_.insert(at, {writing, markers, Roles(protected_at_, label_at_, kEveryFeature)});
    at->columns.add(position, name);
}

std::vector<std::size_t> NumberGroups::positions() const {
    std::vector<std::size_t> named;
    for (const Group& group : groups_)
        named.insert(named.end(), group.columns.positions().begin(), group.columns.positions().end());
    return named;
}

void NumberGroups::warn_as_levels(bool read_as_texts) const {
    for (const Group& group : groups_) {
        std::string what = advice(group, read_as_texts);
        what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
        const std::string levels =
            ", which the loader takes as levels and EncodeLabels codes in the order of their texts ('10' "
            "before '9'): ";
        warn("Columns that hold numbers written as texts" + written(group) + levels + group.columns.text() +
             ". " + what);
    }
}

// The start of every text about columns the models cannot use, before the columns.
constexpr const char* kUnusable =
    "Columns that hold texts, which the models and the bias statistics cannot use: ";

std::vector<std::string> NumberGroups::as_unusable(bool read_as_texts) const {
    std::vector<std::string> messages;
    for (const Group& group : groups_)
        messages.push_back(kUnusable + group.columns.text() + ". Their texts are numbers" + written(group) +
                           ": " + advice(group, read_as_texts));
    return messages;
}

TextFinding other_finding(const py::object& values) {
    engine::NumberTexts texts = read_number_texts(values);
    if (texts.writing() != engine::NumberWriting::none) return {TextFinding::numbers, std::move(texts)};
    return {TextFinding::words, {}};
}

void TextFindings::add(std::size_t position, TextFinding finding) {
    if (columns.size() <= position) columns.resize(position + 1);
    columns[position] = std::move(finding);
}

void TextColumns::add(std::size_t position, const py::object& name, const TextFinding& finding) {
    switch (finding.kind) {
        case TextFinding::levels:
            return levels_.add(position, name);
        case TextFinding::numbers:
            return numbers_.add(position, name, finding.reading);
        default:
            return words_.add(position, name);
    }
}

std::vector<std::string> TextColumns::messages(bool read_as_texts, bool coded) const {
    std::vector<std::string> messages;
    if (!levels_.empty())
        messages.push_back(kUnusable + levels_.text() +
                           ". Add EncodeLabels to the transforms, or encode them before loading.");
    for (std::string& numbers : numbers_.as_unusable(read_as_texts)) messages.push_back(std::move(numbers));
    // Listed in cat_col, words are still texts until EncodeLabels codes them.
    if (!words_.empty())
        messages.push_back(
            kUnusable + words_.text() + ". EncodeLabels codes only the columns of cat_col: list them there" +
            (coded ? "" : " and add EncodeLabels to the transforms") + ", or encode them before loading.");
    return messages;
}

std::vector<std::size_t> TextColumns::positions() const {
    std::vector<std::size_t> named = levels_.positions();
    const std::vector<std::size_t> numbers = numbers_.positions();
    named.insert(named.end(), numbers.begin(), numbers.end());
    named.insert(named.end(), words_.positions().begin(), words_.positions().end());
    return named;
}

namespace {

// The loaders' findings by the data sets they built, held weakly: an entry goes with its data
// set. Each is a capsule that owns its TextFindings.
const py::object& kept_findings() {
    return package_lazy([] { return lazy_attr<"weakref", "WeakKeyDictionary">()(); });
}

// What the loader that built `dataset` found, if one did. An object that cannot be a key (no
// weak reference, no hash: a data set of the user's own making) has none.
std::optional<TextFindings> findings_of(const py::object& dataset) {
    py::object kept;
    try {
        kept = kept_findings().attr("get")(dataset);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
    if (!py::isinstance<py::capsule>(kept)) return std::nullopt;
    return *py::reinterpret_borrow<py::capsule>(kept).get_pointer<TextFindings>();
}

}  // namespace

void keep_findings(const py::object& dataset, const TextFindings& found, const py::object& kept) {
    // A table without texts leaves nothing to keep: its data set holds none either.
    if (found.columns.empty()) return;
    auto features = std::make_unique<TextFindings>();
    features->read_as_texts = found.read_as_texts;
    features->coded = found.coded;
    for (std::size_t j = 0; j < py::len(kept); ++j) {
        const auto position = py::cast<std::size_t>(kept[py::int_(j)]);
        if (position < found.columns.size() && found.columns[position])
            features->add(j, *found.columns[position]);
    }
    py::capsule owner(features.get(), [](void* findings) { delete static_cast<TextFindings*>(findings); });
    features.release();
    try {
        support::set_item(kept_findings(), dataset, owner);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
    }
}

std::string texts_in_features(const py::object& dataset) {
    const py::object train = dataset.attr("x_train"), valid = dataset.attr("x_valid");
    const auto table = [](const py::object& x) {
        return py::isinstance(x, lazy_attr<"numpy", "ndarray">()) && py::cast<int>(x.attr("ndim")) == 2;
    };
    const auto objects = [](const py::object& x) {
        return py::cast<std::string>(x.attr("dtype").attr("kind")) == "O";
    };
    // Texts come only in arrays of Python objects, which a table of numbers never gives.
    if (!table(train) || !table(valid) || (!objects(train) && !objects(valid))) return "";
    // A data set of the user's own may lack a role: without names the columns cannot be named.
    const py::object col = dataset.attr("col");
    const py::object names = col.attr("get")("features_col");
    if (names.is_none()) return "";
    const ColumnRoles roles{false, listed_names(col.attr("get")("cat_col", py::list())), false, py::none()};
    const std::optional<TextFindings> found = findings_of(dataset);
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    TextColumns texts(kNone, kNone);
    const py::slice all{py::none(), py::none(), py::none()};
    const std::size_t columns =
        std::min<std::size_t>(py::len(names), py::cast<std::size_t>(train.attr("shape")[py::int_(1)]));
    std::size_t others = 0, other_texts = 0;
    for (std::size_t j = 0; j < columns; ++j) {
        const py::object values = lazy_attr<"numpy", "concatenate">()(
            py::make_tuple(train[py::make_tuple(all, j)], valid[py::make_tuple(all, j)]));
        const py::object name = names[py::int_(j)];
        const bool levels = roles.categorical(name);
        others += levels ? 0 : 1;
        if (!holds_text(values)) continue;
        other_texts += levels ? 0 : 1;
        // What the loader found of the column, else what the data set shows.
        if (found && j < found->columns.size() && found->columns[j])
            texts.add(j, name, *found->columns[j]);
        else
            texts.add(j, name, levels ? TextFinding{TextFinding::levels, {}} : other_finding(values));
    }
    const bool read_as_texts = found ? found->read_as_texts : others > 0 && other_texts == others;
    std::string refusal;
    for (const std::string& message : texts.messages(read_as_texts, found && found->coded))
        refusal += (refusal.empty() ? "" : " ") + message;
    return refusal;
}

engine::NumberTexts read_number_texts(const py::object& values) {
    const py::object array =
        py::isinstance(values, lazy_attr<"pandas", "Series">()) ? values.attr("array") : values;
    if (auto texts = arrow_texts(array)) return *texts;
    const auto objects = py::reinterpret_steal<py::array>(
        lazy_attr<"numpy", "asarray">()(array, py::arg("dtype") = lazy_attr<"builtins", "object">())
            .release());
    engine::NumberTexts texts;
    if (objects.ndim() != 1) {
        texts.add_other();
        return texts;
    }
    const auto* data = static_cast<const char*>(objects.data());
    const py::ssize_t stride = objects.strides(0), count = objects.shape(0);
    for (py::ssize_t i = 0; i < count && !texts.settled(); ++i) {
        PyObject* element = *reinterpret_cast<PyObject* const*>(data + i * stride);
        if (!PyUnicode_Check(element)) {
            // Owned before anything runs that could let another thread replace the element.
            add_value(texts, py::reinterpret_borrow<py::object>(element));
        } else if (PyUnicode_KIND(element) != PyUnicode_1BYTE_KIND) {
            add_text(texts, element);
        } else {
            // A text of one byte a character, read as it is stored: its bytes beyond ASCII, which
            // UTF-8 would write otherwise, are no part of a number or a marker either way.
            const std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(element)),
                                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(element)));
            texts.add_text(text);
        }
    }
    return texts;
}

void NumberTextColumns::read(std::size_t position, const py::object& column, const py::object& values) {
    if (!texts_or_mixed(column)) return;
    if (readings_.size() <= position) readings_.resize(position + 1);
    readings_[position] = read_number_texts(values);
}

std::optional<engine::NumberTexts> NumberTextColumns::reading(std::size_t position,
                                                              const py::object& table) const {
    if (seen_all_) {
        if (position < readings_.size()) return readings_[position];
        return std::nullopt;
    }
    const py::object column =
        table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
    if (!texts_or_mixed(column)) return std::nullopt;
    return read_number_texts(column);
}

bool ColumnRoles::categorical(const py::handle& name) const {
    // A list compared with a name as a whole is never equal to it: its elements are.
    if (py::isinstance(cat, lazy_attr<"numpy", "ndarray">()))
        return support::truthy(lazy_attr<"numpy", "any">()(support::rich_compare(cat, name, Py_EQ)));
    if (!py::isinstance<py::iterable>(cat)) return false;
    for (py::handle element : py::iter(cat))
        if (support::compare(element, name, Py_EQ)) return true;
    return false;
}

bool read_as_texts(const py::object& data) {
    if (!py::isinstance(data, lazy_attr<"pandas", "DataFrame">())) return false;
    for (py::handle dtype : data.attr("dtypes")) {
        if (py::isinstance(dtype, lazy_attr<"numpy", "dtype">())) {
            if (!py::reinterpret_borrow<py::object>(dtype).equal(py::str("object"))) return false;
        } else if (const auto type = support::lookup(dtype, "type");
                   !type || !type->is(lazy_attr<"builtins", "str">())) {
            return false;
        }
    }
    return true;
}

std::vector<std::size_t> warn_numbers_as_texts(const py::object& data, const py::object& names_col,
                                               std::size_t protected_position, std::size_t label_position,
                                               const ColumnRoles& roles, const NumberTextColumns& read,
                                               TextFindings& found) {
    // Columns the user declared are taken as declared: the warning about texts names those the
    // models cannot use.
    if (!roles.guessed || !py::isinstance(data, lazy_attr<"pandas", "DataFrame">())) return {};
    NumberGroups groups(protected_position, label_position);
    const std::size_t count = std::min<std::size_t>(py::len(names_col), py::len(data.attr("columns")));
    for (std::size_t j = 0; j < count; ++j) {
        // The protected column's and the label's values are levels and outcomes, whatever they read as.
        if (j == protected_position || j == label_position) continue;
        const py::object name = names_col[py::int_(j)];
        const auto texts = read.reading(j, data);
        if (texts && texts->writing() != engine::NumberWriting::none && roles.categorical(name)) {
            groups.add(j, name, *texts);
            found.add(j, {TextFinding::numbers, *texts});
        }
    }
    groups.warn_as_levels(roles.read_as_texts);
    return groups.positions();
}

}  // namespace zorv::dataset_loader

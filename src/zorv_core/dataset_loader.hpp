// The dataset loader's checks of the user's table, beside the constructor in
// dataset_loader.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/number_texts.hpp"

namespace zorv::dataset_loader {

namespace py = pybind11;

// 'a', 'b', 'c': the names as the user wrote them, quoted.
std::string quoted(const std::vector<py::object>& names);

// A UserWarning with the text `message`, raised as an error where the warning filters say so.
void warn(const std::string& message);

// Feature columns named in a warning at most; the rest are counted.
constexpr std::size_t kNamedFeatures = 3;
// For a warning that names every feature column it is about.
constexpr std::size_t kEveryFeature = std::numeric_limits<std::size_t>::max();

// The columns of one kind a warning names: the label column, the protected column and the
// feature columns, each with its role; at most `named` feature columns, the rest counted.
class Roles {
public:
    Roles(std::size_t protected_at, std::size_t label_at, std::size_t named = kNamedFeatures)
        : protected_at_(protected_at), label_at_(label_at), named_(named) {}

    void add(std::size_t position, const py::object& name);

    bool empty() const { return roles_.empty() && features_.empty(); }

    // The positions of the columns added.
    const std::vector<std::size_t>& positions() const { return positions_; }

    // "the protected column 'sex'; the feature columns 'a', 'b' and 3 more"
    std::string text() const;

private:
    std::size_t protected_at_, label_at_, named_;
    std::vector<std::string> roles_;
    std::vector<py::object> features_;
    std::vector<std::size_t> positions_;
};

// Raises ValueError when `transform` turned `before`, a table with rows, into `after`, a
// table of none: the message says so and names the columns of `before` that hold no value
// at all (`names_col` names the columns by position), the usual cause, else the columns with
// the most missing values. Warns (UserWarning) when it left some rows but fewer than half,
// of a table with missing values: with the counts and the columns with the most missing
// values.
void check_rows_left(const py::object& transform, const py::object& before, const py::object& after,
                     const py::object& names_col);

// The array the loader splits: NumPy's array of the table, except for a data frame whose
// columns all plainly hold numbers but not all of one NumPy kind (booleans, pandas' nullable
// integers, floats and booleans, columns of Python numbers beside NumPy ones), of which NumPy
// would make an array of Python objects that no model takes: that one becomes an array of
// their common NumPy type, with NaN for missing values.
py::object table_matrix(const py::object& table);

// The values of the column at `position` of the transformed table, whose array is `matrix`: the
// matrix column, except where the matrix holds Python objects (other columns hold texts) and the
// table's column plainly holds numbers (the codes EncodeLabels made, say), which come as an array
// of their NumPy type (number_type's), so that labels and protected values stay numbers whatever
// the features hold.
py::object value_column(const py::object& table, const py::object& matrix, const py::object& position);

// Whether a column holds texts: a text or categorical-of-texts type (pandas' or Arrow's), an
// array of texts or bytes, or Python objects of which at least one is a text.
bool holds_text(const py::object& values);

// The roles the loader gives the columns, as the warnings about texts need them.
struct ColumnRoles {
    bool guessed = true;  // by the column guess (cat_col or cont_col was missing), else declared
    py::object cat;       // cat_col, as the transforms are given it
    // Every column of the user's table holds texts or objects, as a file read with dtype=str
    // gives (whether it was read so or not).
    bool read_as_texts = false;
    // The user's table, before the transforms: advice on reading or converting a column is
    // about its values there.
    py::object table;

    // Whether cat_col holds `name`: membership by element, each compared with == (NumPy's
    // over an array, as the loader's own lists are; each element's for a list, a tuple, a set,
    // a pandas Index or Series). What holds no elements (None) holds no name.
    bool categorical(const py::handle& name) const;
};

// Whether every column of `data`, a data frame, holds texts or Python objects.
bool read_as_texts(const py::object& data);

// How `values` (a pandas Series, array or extension array, or a NumPy array) read as numbers:
// an Arrow string array from its buffers, in the engine, anything else value by value (texts
// as they read, missing values as gaps, numbers that are not booleans as numbers, any other
// value as other).
engine::NumberTexts read_number_texts(const py::object& values);

// How the text columns of the user's table read as numbers, by position: read from the
// distinct values the column guess took (`read`, called by it), or, for a table that went
// through no such guess, from the column's own values when they are asked for.
class NumberTextColumns {
public:
    void read(std::size_t position, const py::object& column, const py::object& distinct);
    // Every column that holds texts was read (the guess saw them all).
    void seen_all() { seen_all_ = true; }
    // How the column at `position` of `table` (the user's data frame) reads; nothing for one
    // that does not hold texts, or texts and other values.
    std::optional<engine::NumberTexts> reading(std::size_t position, const py::object& table) const;

private:
    std::vector<std::optional<engine::NumberTexts>> readings_;
    bool seen_all_ = false;
};

// Feature columns whose texts are numbers, in groups of one writing and the same markers; a
// warning names every column of its group and says how to read or convert them.
class NumberGroups {
public:
    NumberGroups(std::size_t protected_at, std::size_t label_at)
        : protected_at_(protected_at), label_at_(label_at) {}

    void add(std::size_t position, const py::object& name, const engine::NumberTexts& texts);
    bool empty() const { return groups_.empty(); }
    std::vector<std::size_t> positions() const;

    // Columns the column guess took as levels.
    void warn_as_levels(bool read_as_texts) const;
    // Columns that the user did not declare categorical and that hold texts after the
    // transforms: what to say of each group.
    std::vector<std::string> as_unusable(bool read_as_texts) const;

    struct Group {
        engine::NumberWriting writing;
        std::vector<std::string> markers;  // sorted
        Roles columns;
    };

private:
    std::size_t protected_at_, label_at_;
    std::vector<Group> groups_;
};

// What a column that holds texts is to the warnings about it: levels for EncodeLabels to code,
// numbers written as texts (as `reading` says: how they are written, and their markers), or
// words, which only EncodeLabels makes numbers of.
struct TextFinding {
    enum Kind { levels, numbers, words } kind = levels;
    engine::NumberTexts reading;  // for numbers
};

// A feature column that holds texts and is not a level, by `values`, as the advice is about
// them (the user's table, where "?" that a transform made gaps are still there): numbers when
// they read as numbers (a categorical type's too: the user declared the column continuous),
// else words.
TextFinding other_finding(const py::object& values);

// What the loader found of the columns that hold texts after the transforms, by position, as
// its warnings said, and what a run on the data set it built says again (texts_in_features):
// the data set no longer shows what the user's table held ("?" that became gaps and were
// dropped), nor that the column guess took numbers written as texts for levels.
struct TextFindings {
    bool read_as_texts = false;  // as ColumnRoles has it
    // A transform returned encoders (EncodeLabels ran): the columns of cat_col were coded.
    bool coded = false;
    std::vector<std::optional<TextFinding>> columns;

    void add(std::size_t position, TextFinding finding);
};

// Keeps `found` for the runs on `dataset`, the loader's initial data set, whose feature column
// j is column `kept[j]` of the table, for as long as the data set lives; nothing is added to the
// data set or the loader (their attributes and stored forms stay as they are).
void keep_findings(const py::object& dataset, const TextFindings& found, const py::object& kept);

// Columns that hold texts, which the models and the bias statistics cannot use, and what to do
// about them: levels (the label, the protected column, the feature columns of cat_col or of a
// guess) are for EncodeLabels to code; other feature columns, which it leaves as they are, are
// to be read or converted when their texts are numbers (by their writing), else listed in
// cat_col, and EncodeLabels added where no transform coded the columns of cat_col.
class TextColumns {
public:
    TextColumns(std::size_t protected_at, std::size_t label_at)
        : levels_(protected_at, label_at),
          numbers_(protected_at, label_at),
          words_(protected_at, label_at, kEveryFeature) {}

    void add(std::size_t position, const py::object& name, const TextFinding& finding);

    // One text for the levels, one for each writing of numbers, one for the words, in this order.
    std::vector<std::string> messages(bool read_as_texts, bool coded) const;
    std::vector<std::size_t> positions() const;

private:
    Roles levels_;
    NumberGroups numbers_;
    Roles words_;
};

// The text of the refusal of a run on `dataset`, whose feature columns (of its training or
// validation rows) hold texts: the texts the loader warns with, as one text; empty when no
// feature column holds texts. For a loader's initial data set they are the loader's own
// findings (keep_findings); for any other, the columns of the data set's cat_col are levels and
// the others are read from the data set, "without dtype=str" is said where every feature column
// outside cat_col holds texts, as a table read with it gives, and no transform coded cat_col.
std::string texts_in_features(const py::object& dataset);

// Warns (UserWarning) when feature columns of the user's table `data` (a data frame) that the
// column guess took as levels hold numbers written as texts (a table read with dtype=str, a
// file with decimal commas or thousands separators read without them, "?" for missing values
// in a file read as it is): EncodeLabels codes such columns in the order of their texts ('10'
// before '9'). The warning names them all and says how to read the file or convert them, one
// warning for each writing (NumberGroups). Codes (leading zeros; a "+" before digits alone in a
// column with no negative number nor one written otherwise) are not numbers, and columns the
// user declared are left to warn_unusable_columns. `names_col` names the columns by position.
// Returns the positions of the columns named, each of which `found` takes as numbers.
std::vector<std::size_t> warn_numbers_as_texts(const py::object& data, const py::object& names_col,
                                               std::size_t protected_position, std::size_t label_position,
                                               const ColumnRoles& roles, const NumberTextColumns& read,
                                               TextFindings& found);

// Warns (UserWarning) when the label, the protected column or feature columns of the
// transformed table hold texts, which models and the bias statistics cannot use (the warning
// names them and points to EncodeLabels; feature columns the user declared but not in cat_col,
// which EncodeLabels leaves as they are, in warnings of their own: how to read or convert
// them when their texts are numbers, else to list them in cat_col, and to add EncodeLabels
// where no transform coded cat_col), dates or times, or other values that are not numbers (the
// intervals of pd.cut), which models cannot use either; and feature columns that still hold
// missing values (warn_missing_features).
// `table` is the transformed table, `matrix` the array made of it, `names_col` the column
// names by position; columns at the positions `named` were named by an earlier warning (as
// numbers written as texts) and are left out of the warning about texts. Each column named as
// texts goes into `found`, whose read_as_texts and coded the warning follows.
void warn_unusable_columns(const py::object& table, const py::object& matrix, const py::object& names_col,
                           const py::object& protected_position, const py::object& label_position,
                           const std::vector<std::size_t>& named, const ColumnRoles& roles,
                           TextFindings& found);

// The column lists the transforms are called with, and all column names by position.
struct ColumnLists {
    py::object cat, cont, names;
};

// When `error` is the text of the error that a value of `bias_params` is not among its
// column's values, and the user's table `data` held that value but a transform (Dropna)
// removed every row holding it, each of them missing a value when it did: a sentence that
// says so, with the columns whose gaps took the rows away, to add to the error; else an empty
// text. The gaps are those the removal saw, whatever the table wrote ("?" that
// ConvertUnknownToNaN made a gap, a user's own marker): the rows that hold the value go
// through `transforms` again, as the loader called them, up to the one that removed them.
std::string lost_to_row_removal(const std::string& error, const py::object& data, const py::list& transforms,
                                const ColumnLists& columns, const py::object& bias_params,
                                const py::object& label);

// The bias parameters in the codes of the columns that `encoder` (a map from column to
// encoder) encoded, given the table before (`before`) and after (`after`) the transform that
// returned the encoders. A value is coded as the column's own value equal to it (0.0 for 0,
// True for 1): by the code on the first row that holds it, so whatever text the encoder made
// of it; a value the column does not hold as an equal value is looked up by its text among
// the encoder's classes, and refused (ValueError, the column's values listed) when absent.
py::object encoded_bias_params(const py::object& encoder, const py::object& label,
                               const py::object& bias_params, const py::object& before,
                               const py::object& after);

}  // namespace zorv::dataset_loader

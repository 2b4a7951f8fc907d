// The dataset loader and its factories.
#include "zorv_core/dataset_loader.hpp"

#include <array>
#include <optional>
#include <string>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/bias_values.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/utils.hpp"

namespace zorv {

namespace {

using support::lazy_attr;

const std::string kBlanks(30, ' ');

// The names the module takes from the rest of the package on import. The constructor and
// the factories look them up in the module when they run, as Python code reads its globals.
py::object loader_global(const char* name) { return module_attr("dataset_loader", name); }

// The first position at which the name array holds `name`, if any. A name that is not text
// matches no element.
std::optional<py::object> first_position(const py::object& names, const py::handle& name) {
    const py::object& flatnonzero = support::lazy_attr<"numpy", "flatnonzero">();
    py::object matches = support::rich_compare(names, name, Py_EQ);
    py::object found = flatnonzero(matches);
    if (py::len(found) == 0) return std::nullopt;
    return py::object(found[py::int_(0)]);
}

// `names` without the element at `position`, as a new array.
py::object without(const py::object& names, const py::object& position) {
    const py::object& remove = support::lazy_attr<"numpy", "delete">();
    return remove(names, position);
}

// `names` without the first occurrence of `name`, or `names` itself when it lacks it.
py::object without_name(const py::object& names, const py::handle& name) {
    const auto position = first_position(names, name);
    return position ? without(names, *position) : names;
}

// Row positions as an index array; an empty list selects no row rather than failing as a
// float array would.
py::object row_positions(const py::object& rows) {
    const py::object& asarray = support::lazy_attr<"numpy", "asarray">();
    const py::object& intp = support::lazy_attr<"numpy", "intp">();
    py::object positions = asarray(rows);
    if (py::len(positions) == 0) positions = positions.attr("astype")(intp);
    return positions;
}

struct Part {
    py::object x, y, protected_values;
};

// The rows at `rows` of the kept feature columns, labels and protected values, each a new
// array. The features are gathered column by column straight into the result, with no
// intermediate copy of the table without the protected and label columns; a column of
// the matrix is contiguous when it came from pandas, so each gather reads one block.
Part select_rows(const py::object& matrix, const py::object& kept_columns, const py::object& labels,
                 const py::object& protected_values, const py::object& rows) {
    const py::object& empty = support::lazy_attr<"numpy", "empty">();
    py::object positions = row_positions(rows);
    Part part{py::none(), labels[positions], protected_values[positions]};
    const std::size_t columns = py::len(kept_columns);
    part.x = empty(py::make_tuple(py::len(part.y), columns), py::arg("dtype") = matrix.attr("dtype"));
    const py::slice all{py::none(), py::none(), py::none()};
    for (std::size_t j = 0; j < columns; ++j) {
        py::object column = matrix[py::make_tuple(all, kept_columns[py::int_(j)])];
        part.x[py::make_tuple(all, j)] = column[positions];
    }
    return part;
}

// The arguments' checks, in the order the constructor makes them; returns the column
// names as a text array.
py::object check_names(const py::object& self, const py::object& data, const py::object& label,
                       py::object names_col) {
    if (data.is_none())
        throw py::value_error("'data' must not be empty. Please pass in the" + kBlanks +
                              "dataset to be analyzed");
    if (label.is_none())
        throw py::value_error("'label' must not be empty. Please pass in the" + kBlanks +
                              "label to be predicted");
    self.attr("label") = py::isinstance<py::str>(label) ? label : py::object(py::str(label));
    if (names_col.is_none())
        throw py::value_error("'names_col' must not be empty. Please pass in" + kBlanks +
                              "the list of column names");
    names_col = as_text_array(names_col);
    if (!first_position(names_col, self.attr("label")))
        throw py::value_error("'label' column name is not found in the dataset");
    // Names are matched to columns by position: with one too few or too many, every name
    // after the gap would read another column's values.
    const py::tuple shape = (*lazy_attr<"numpy", "shape">())(data);
    const auto names = py::len(names_col);
    if (shape.size() == 2 && shape[1].cast<py::ssize_t>() != static_cast<py::ssize_t>(names))
        throw py::value_error("'names_col' has " + std::to_string(names) + " names for the " +
                              std::to_string(shape[1].cast<py::ssize_t>()) + " columns of 'data'");
    return names_col;
}

void check_bias_params(const py::object& names_col, const py::object& label, const py::object& bias_params) {
    if (bias_params.is_none())
        throw py::value_error("'bias_params' must not be empty. Please pass in" + kBlanks +
                              "the parameters for the debiasing analysis");
    if (!first_position(names_col, bias_params.attr("protected")))
        throw py::value_error("'protected' column name from bias_params is not" + kBlanks +
                              "found in the dataset");
    bias_values::check_single_values(bias_values::column_named(bias_params.attr("protected")),
                                     bias_values::column_named(label), bias_params);
}

[[noreturn]] void refuse_one_name(const py::object& name, const char* parameter) {
    py::list listed;
    // A NumPy value (a text, a number, a 0-d array) is shown as the plain value it holds.
    const bool numpy_value = py::isinstance(name, lazy_attr<"numpy", "generic">()) ||
                             py::isinstance(name, lazy_attr<"numpy", "ndarray">());
    listed.append(numpy_value ? name.attr("item")() : name);
    throw py::type_error("'" + std::string(parameter) +
                         "' must be a list of column names, not one name: pass " + parameter + "=" +
                         support::repr_text(listed));
}

// The names a column-role argument (`parameter`) lists, as a text array. A set gives its names
// in the table's column order (`names_col`), and the names the table lacks after them in the
// order of their texts: a set has no order of its own, and the order in which Python hashes
// texts changes from one process to the next. Any other collection that NumPy does not take
// as a sequence (a generator, a map) gives its names in its own order. One name is refused,
// a text above all: it is also a sequence of letters.
py::object role_names(const py::object& names, const char* parameter, const py::object& names_col) {
    if (py::isinstance<py::str>(names) || py::isinstance<py::bytes>(names)) refuse_one_name(names, parameter);
    if (py::isinstance(names, lazy_attr<"collections.abc", "Set">())) {
        const py::object listed = as_text_array(py::list(names));
        py::list ordered =
            support::distinct_in_order(names_col[lazy_attr<"numpy", "isin">()(names_col, listed)]);
        for (py::handle absent : lazy_attr<"numpy", "setdiff1d">()(listed, names_col)) ordered.append(absent);
        return as_text_array(ordered);
    }
    py::object array = as_text_array(names);
    if (py::cast<int>(array.attr("ndim")) != 0) return array;
    if (!py::isinstance<py::iterable>(names)) refuse_one_name(names, parameter);
    return as_text_array(py::list(names));
}

// The names of the columns of each role (categorical, continuous), guessed when either
// list is missing.
struct Columns {
    py::object names, cat, cont;
};

// The package's own column guess, as the module took it on import.
const py::object& own_guess() {
    return package_lazy([] { return module_attr("utils", "guess_cont_cat_col"); });
}

// The package's own guess hands `texts` the distinct values it takes of each column, so that
// they are read once; another function the module's global was set to is called as it is.
Columns column_roles(const py::object& data, const py::object& names_col, const py::object& cat_col,
                     const py::object& cont_col, dataset_loader::NumberTextColumns& texts) {
    if (cat_col.is_none() || cont_col.is_none()) {
        const py::object guess = loader_global("guess_cont_cat_col");
        py::object guessed;
        if (guess.is(own_guess())) {
            guessed = guess_column_roles(
                data, names_col,
                [&](std::size_t position, const py::object& column, const py::object& distinct) {
                    texts.read(position, column, distinct);
                });
            texts.seen_all();
        } else {
            guessed = guess(py::arg("data") = data, py::arg("names_col") = names_col);
        }
        auto roles = support::unpack(guessed, 2);
        return {names_col, roles[0], roles[1]};
    }
    return {names_col, role_names(cat_col, "cat_col", names_col),
            role_names(cont_col, "cont_col", names_col)};
}

// The table after every transform in turn; the loader keeps the most recent encoder map and
// the bias parameters in its codes. A transform that encodes nothing, such as a row removal
// after the encoding, must not make the loader forget the encoders. A transform that leaves
// no rows stops the loader at once, with the reason, rather than with whatever the encoders
// or the split make of an empty table. The bias parameters are encoded right after the
// encoding transform, while the table it encoded is at hand.
struct Transformed {
    py::object table;
    py::object bias_params;
};

Transformed apply_transforms(const py::object& self, py::object table, const py::list& transforms,
                             const Columns& columns, const py::object& bias_params, const py::object& label) {
    py::object encoder = py::none();
    py::object encoded = bias_params;
    for (py::handle transform : transforms) {
        auto result =
            support::unpack(transform.attr("encode")(
                                py::arg("data") = table, py::arg("cat_col") = columns.cat,
                                py::arg("cont_col") = columns.cont, py::arg("bias_params") = bias_params),
                            2);
        dataset_loader::check_rows_left(py::reinterpret_borrow<py::object>(transform), table, result[0],
                                        columns.names);
        if (!result[1].is_none()) {
            encoder = result[1];
            encoded = dataset_loader::encoded_bias_params(encoder, label, bias_params, table, result[0]);
        }
        table = result[0];
    }
    self.attr("encoder") = encoder;
    return {table, encoded};
}

// The loader's bias parameters against the values of the transformed table's columns: the
// columns of a data frame, whose values are the user's (the matrix may hold them in another
// type, 1.0 for 1 or for True), else the matrix columns.
void check_bias_values(const py::object& self, const py::object& label, const py::object& table,
                       py::object protected_values, py::object labels,
                       const std::array<py::object, 2>& positions) {
    if (py::isinstance(table, lazy_attr<"pandas", "DataFrame">())) {
        const py::slice all{py::none(), py::none(), py::none()};
        protected_values = table.attr("iloc")[py::make_tuple(all, positions[0])].attr("to_numpy")();
        labels = table.attr("iloc")[py::make_tuple(all, positions[1])].attr("to_numpy")();
    }
    const py::object encoder = self.attr("encoder");
    const py::object params = self.attr("bias_params");
    const py::object protected_name = params.attr("protected");
    bias_values::check({bias_values::column_named(protected_name),
                        {protected_values},
                        bias_values::column_encoder(encoder, protected_name)},
                       {bias_values::column_named(self.attr("label")),
                        {labels},
                        bias_values::column_encoder(encoder, label)},
                       params, self.attr("natural_bias_params"));
}

// The row positions of the training, validation and test parts; sets the loader's `splits`.
struct SplitRows {
    py::object train, valid, test;
};

SplitRows split_rows(const py::object& self, const py::object& matrix,
                     const py::object& train_valid_test_splits) {
    const auto parts = [](py::object rows) {
        auto three = support::unpack(rows, 3);
        return SplitRows{three[0], three[1], three[2]};
    };
    if (train_valid_test_splits.is_none()) {
        py::list splits;
        for (double share : {0.6, 0.2, 0.2}) splits.append(share);
        self.attr("splits") = splits;
        return parts(loader_global("split_dataset")(matrix, splits, self.attr("random_seed")));
    }
    if (py::isinstance<py::list>(py::object(train_valid_test_splits[py::int_(0)]))) {
        // Explicit row lists: the shares are what the lists make of the rows they name.
        SplitRows rows = parts(train_valid_test_splits);
        const double train = static_cast<double>(py::len(rows.train));
        const double valid = static_cast<double>(py::len(rows.valid));
        const double test = static_cast<double>(py::len(rows.test));
        const double total = train + valid + test;
        if (total == 0.0) support::raise(PyExc_ZeroDivisionError, "division by zero");
        py::list shares;
        for (double count : {train, valid, test}) shares.append(count / total);
        self.attr("splits") = shares;
        return rows;
    }
    self.attr("splits") = train_valid_test_splits[py::slice(py::none(), py::none(), py::none())];
    return parts(loader_global("split_dataset")(matrix, train_valid_test_splits, self.attr("random_seed")));
}

// The feature columns left once the protected and the label column are removed: their
// positions in the matrix and their names in each role.
struct Features {
    py::object positions;
    Columns columns;
};

Features features_without(const py::object& matrix, Columns columns, const py::object& protected_position,
                          const py::object& protected_name, const py::object& label) {
    py::object kept = (*lazy_attr<"numpy", "arange">())(py::object(matrix.attr("shape"))[py::int_(1)]);
    kept = without(kept, protected_position);
    columns.names = without(columns.names, protected_position);
    columns.cat = without_name(columns.cat, protected_name);
    columns.cont = without_name(columns.cont, protected_name);

    const auto label_left = first_position(columns.names, label);
    // The label was the protected column itself: nothing is left to remove.
    if (!label_left) support::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    kept = without(kept, *label_left);
    columns.names = without(columns.names, *label_left);
    columns.cat = without_name(columns.cat, label);
    columns.cont = without_name(columns.cont, label);
    return {kept, columns};
}

// The initial data set over the training and validation parts, the loader's history and
// its test data.
void keep_parts(const py::object& self, const Part& train, const Part& valid, const Part& test,
                const Columns& columns, const py::object& name) {
    py::dict col;
    col["features_col"] = columns.names;
    col["cat_col"] = columns.cat;
    col["cont_col"] = columns.cont;

    // The gathered arrays belong to the loader alone, so the data set may freeze them as
    // they are: a further copy would only double the peak memory.
    py::object dataset = loader_global("Dataset")(
        py::arg("x_train") = train.x, py::arg("y_train") = train.y,
        py::arg("protected_train") = train.protected_values, py::arg("x_valid") = valid.x,
        py::arg("y_valid") = valid.y, py::arg("protected_valid") = valid.protected_values,
        py::arg("col") = col, py::arg("history") = py::list(), py::arg("name") = name);
    self.attr("initial_dataset") = dataset;
    py::list history;
    self.attr("history") = history;
    history.append(dataset.attr("get_dataset_history")());
    self.attr("test_data") = py::make_tuple(test.x, test.y, test.protected_values);
    self.attr("repaired_datasets") = py::list();
}

void dataset_loader_init(py::object self, py::object data, py::object label, py::object names_col,
                         py::object cat_col, py::object cont_col, py::object bias_params,
                         py::object train_valid_test_splits, py::object transforms, py::object random_seed,
                         py::object name) {
    names_col = check_names(self, data, label, names_col);
    dataset_loader::NumberTextColumns number_texts;
    const Columns columns = column_roles(data, names_col, cat_col, cont_col, number_texts);
    const bool guessed = cat_col.is_none() || cont_col.is_none();
    check_bias_params(names_col, self.attr("label"), bias_params);
    self.attr("random_seed") = random_seed;

    // The attributes come into being in their documented order; the transforms settle the encoder.
    self.attr("encoder") = py::none();
    self.attr("natural_bias_params") = bias_params;
    self.attr("bias_params") = bias_params;
    const py::object label_name = self.attr("label");
    const py::object protected_name = bias_params.attr("protected");
    const py::object protected_position = *first_position(names_col, protected_name);
    const py::object label_position = *first_position(names_col, label_name);
    // The transforms as a list, taken once: a refusal may need to run them again.
    const py::list transform_list = transforms.is_none() ? py::list() : py::list(transforms);
    const dataset_loader::ColumnRoles roles{guessed, columns.cat, dataset_loader::read_as_texts(data), data};
    // What the warnings find of the columns of texts, which runs on the data set say again.
    dataset_loader::TextFindings found;
    found.read_as_texts = roles.read_as_texts;
    const std::vector<std::size_t> numbers_as_texts = dataset_loader::warn_numbers_as_texts(
        data, names_col, py::cast<std::size_t>(protected_position), py::cast<std::size_t>(label_position),
        roles, number_texts, found);
    py::object table, matrix, protected_values, labels;
    try {
        Transformed transformed = apply_transforms(self, data, transform_list, columns, bias_params, label);
        table = std::move(transformed.table);
        self.attr("bias_params") = transformed.bias_params;
        // Dropping the transformed table once the checks have read it lets its memory go before
        // the result arrays are gathered (the matrix is often a view of it, and then keeps it).
        matrix = dataset_loader::table_matrix(table);
        found.coded = !self.attr("encoder").is_none();
        dataset_loader::warn_unusable_columns(table, matrix, names_col, protected_position, label_position,
                                              numbers_as_texts, roles, found);
        // Both value columns are read before any column is removed; removing works on column
        // positions, so the matrix is gathered once per part instead of being shortened twice.
        protected_values = dataset_loader::value_column(table, matrix, protected_position);
        labels = dataset_loader::value_column(table, matrix, label_position);
        check_bias_values(self, label, table, protected_values, labels, {protected_position, label_position});
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        // A value that the table held and a row removal took away: the error says so.
        const std::string message = support::str_text(error.value());
        const std::string lost = dataset_loader::lost_to_row_removal(
            message, data, transform_list, {columns.cat, columns.cont, names_col}, bias_params, label_name);
        if (lost.empty()) throw;
        support::raise(PyExc_ValueError, message + "." + lost);
    }
    table = py::none();
    const SplitRows rows = split_rows(self, matrix, train_valid_test_splits);
    const Features features =
        features_without(matrix, columns, protected_position, protected_name, label_name);

    Part train = select_rows(matrix, features.positions, labels, protected_values, rows.train);
    Part valid = select_rows(matrix, features.positions, labels, protected_values, rows.valid);
    Part test = select_rows(matrix, features.positions, labels, protected_values, rows.test);
    matrix = py::none();
    labels = py::none();
    protected_values = py::none();
    keep_parts(self, train, valid, test, features.columns, name);
    dataset_loader::keep_findings(self.attr("initial_dataset"), found, features.positions);
}

void dataset_loader_insert_repaired_dataset(py::object self, py::object dataset) {
    // The lineage is read first, so a data set without one leaves both lists as they were.
    py::object lineage = dataset.attr("get_dataset_history")();
    self.attr("repaired_datasets").attr("append")(dataset);
    self.attr("history").attr("append")(lineage);
}

py::dict dataset_loader_getstate(py::object self) {
    py::dict state = self.attr("__dict__").attr("copy")();
    for (const char* data_attribute : {"initial_dataset", "test_data", "repaired_datasets", "history"})
        state[data_attribute] = py::none();
    return state;
}

py::object make_loader(py::object data, py::object label, py::object names_col, py::object cat_col,
                       py::object cont_col, py::object bias_params, py::object train_valid_test_splits,
                       py::object transforms, py::object random_seed, py::object name) {
    if (names_col.is_none()) names_col = data.attr("columns").attr("values");
    return loader_global("DatasetLoader")(
        py::arg("data") = data, py::arg("label") = label, py::arg("names_col") = names_col,
        py::arg("cat_col") = cat_col, py::arg("cont_col") = cont_col, py::arg("bias_params") = bias_params,
        py::arg("transforms") = transforms, py::arg("train_valid_test_splits") = train_valid_test_splits,
        py::arg("random_seed") = random_seed, py::arg("name") = name);
}

py::object dataset_loader_from_pandas(py::object data, py::object label, py::object names_col,
                                      py::object cat_col, py::object cont_col, py::object bias_params,
                                      py::object train_valid_test_splits, py::object transforms,
                                      py::object random_seed, py::object name,
                                      const py::kwargs& /*ignored*/) {
    const py::object& data_frame = support::lazy_attr<"pandas", "DataFrame">();
    if (!py::isinstance(data, data_frame)) throw py::type_error("'data' must be a Pandas DataFrame object");
    return make_loader(data, label, names_col, cat_col, cont_col, bias_params, train_valid_test_splits,
                       transforms, random_seed, name);
}

py::object dataset_loader_from_csv(py::object filepath, py::object label, py::object names_col,
                                   py::object cat_col, py::object cont_col, py::object bias_params,
                                   py::object train_valid_test_splits, py::object transforms,
                                   py::object random_seed, py::object name,
                                   const py::kwargs& reader_options) {
    const py::object& read_csv = support::lazy_attr<"pandas", "read_csv">();
    if (filepath.equal(py::str("")))
        throw py::value_error("'filepath' must be a valid file path to a csv file");
    py::object data = read_csv(filepath, **reader_options);
    return make_loader(data, label, names_col, cat_col, cont_col, bias_params, train_valid_test_splits,
                       transforms, random_seed, name);
}

// The factories' parameters after the first, in their order and with their defaults.
#define ZORV_FACTORY_ARGS                                                                              \
    py::arg("label") = py::none(), py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(), \
    py::arg("cont_col") = py::none(), py::arg("bias_params") = py::none(),                             \
    py::arg("train_valid_test_splits") = py::none(), py::arg("transforms") = py::none(),               \
    py::arg("random_seed") = py::int_(2), py::arg("name") = py::none()

constexpr const char* kFactoryParameters =
    ":param label: name of the label column, the target to be predicted\n"
    ":param names_col: names of all columns, in column order; by default the table's own column labels\n"
    ":param cat_col: names of the columns with categorical data; guessed, together with\n"
    "    `cont_col`, when either is missing\n"
    ":param cont_col: names of the columns with continuous data\n"
    ":param bias_params: the BiasParams of the analysis\n"
    ":param train_valid_test_splits: the training, validation and test shares (by default\n"
    "    0.6, 0.2, 0.2), or three lists of row positions\n"
    ":param transforms: transform objects (ConvertUnknownToNaN, Dropna, EncodeLabels or your\n"
    "    own), applied to the table in turn before the split\n"
    ":param random_seed: seed of the split (default 2)\n"
    ":param name: name of the initial data set\n"
    ":returns: a new DatasetLoader";

}  // namespace

void init_dataset_loader(py::module_& m) {
    // What the module imports from the rest of the package.
    m.attr("BiasParams") = module_attr("biasparams", "BiasParams");
    m.attr("Dataset") = module_attr("dataset", "Dataset");
    py::module_ utils = require("utils");
    m.attr("guess_cont_cat_col") = own_guess();
    m.attr("split_dataset") = utils.attr("split_dataset");

    support::ClassBuilder cls(
        m, "DatasetLoader",
        "Dataset manager: turns a table into the initial train/validation data set and the\n"
        "held-out test data, and keeps the repaired data sets made from them.\n"
        "\n"
        "The constructor checks the arguments, settles which columns are categorical and which\n"
        "continuous, applies the transforms, encodes the bias parameters when a transform\n"
        "returned label encoders, splits the rows with the seed and takes the protected and the\n"
        "label column out of the features.\n"
        "\n"
        ":param data: the table: a pandas DataFrame (or a 2-D NumPy array)\n"
        ":param label: name of the label column, the target to be predicted\n"
        ":param names_col: names of all columns, in column order\n"
        ":param cat_col: names of the columns with categorical data; guessed, together with\n"
        "    `cont_col`, when either is missing\n"
        ":param cont_col: names of the columns with continuous data\n"
        ":param train_valid_test_splits: the training, validation and test shares (by default\n"
        "    0.6, 0.2, 0.2), or three lists of row positions\n"
        ":param name: name of the initial data set");

    // The constructor announces one parameter type; nothing checks it.
    using support::param;
    cls.init(support::constructor(
                 &dataset_loader_init, param("data", py::none()), param("label", py::none()),
                 param("names_col", py::none()), param("cat_col", py::none()), param("cont_col", py::none()),
                 param("bias_params", py::none()).typed(m.attr("BiasParams")),
                 param("train_valid_test_splits", py::none()), param("transforms", py::none()),
                 param("random_seed", 2), param("name", py::none())),
             "Build the initial data set and the test data from a table.");
    cls.method(
        "get_initial_dataset", [](py::object self) { return self.attr("initial_dataset"); },
        "The initial data set: the training and validation rows.");
    cls.method(
        "get_test_data", [](py::object self) { return self.attr("test_data"); },
        "The held-out test data: (test features, test labels, test protected values).");
    cls.method(
        "get_all_repaired_dataset", [](py::object self) { return py::iter(self.attr("repaired_datasets")); },
        "An iterator over the repaired data sets, oldest first.");
    cls.method(
        "get_latest_repaired_dataset",
        [](py::object self) { return py::object(self.attr("repaired_datasets")[py::int_(-1)]); },
        "The repaired data set inserted most recently.");
    cls.method("insert_repaired_dataset", &dataset_loader_insert_repaired_dataset, py::arg("dataset"),
               "Add a repaired data set and record its lineage in `history`.\n"
               "\n"
               "Add repaired data sets only through this method, never by appending to\n"
               "`repaired_datasets` directly: only this method keeps `history` in step.");
    cls.method("__getstate__", &dataset_loader_getstate,
               "Create the state for serialising the loader: its attributes without the data\n"
               "sets, the test data, the repaired data sets and the history.");
    cls.build();

    const std::string pandas_doc = std::string(
                                       "Build a DatasetLoader from a pandas DataFrame.\n"
                                       "\n"
                                       ":param data: the pandas DataFrame\n") +
                                   kFactoryParameters + "\n\nFurther keyword arguments are ignored.";
    const std::string csv_doc = std::string(
                                    "Build a DatasetLoader from a CSV file.\n"
                                    "\n"
                                    ":param filepath: path of the CSV file\n") +
                                kFactoryParameters +
                                "\n\nFurther keyword arguments are options of pandas.read_csv.";
    support::def_function(m, "dataset_loader_from_pandas", &dataset_loader_from_pandas,
                          py::arg("data") = py::none(), ZORV_FACTORY_ARGS, pandas_doc.c_str());
    support::def_function(m, "dataset_loader_from_csv", &dataset_loader_from_csv,
                          py::arg("filepath") = py::none(), ZORV_FACTORY_ARGS, csv_doc.c_str());
}

#undef ZORV_FACTORY_ARGS

}  // namespace zorv

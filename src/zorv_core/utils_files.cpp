// Object snapshots and the package's sample data.
#include <string>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/utils.hpp"

namespace zorv {

namespace {

// Only pickle.dump uses this; pickle.load reads the protocol from the file itself, so snapshots
// load whatever protocol they were written with.
constexpr int kPickleProtocol = 4;

// Returns an open Python file object that the caller must close, which every caller here does
// through with_file.
py::object open_file(const py::handle& path, const char* mode) {
    const py::object& open = support::lazy_attr<"builtins", "open">();
    return open(path, mode);
}

// Run `use(file)` and close the file whatever happens.
template <typename Use>
py::object with_file(py::object file, Use&& use) {
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        // The file is closed before the exception is rethrown, so a failed dump or load does not
        // leave the handle open.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

void save_obj(py::object obj, py::object name, py::object path) {
    const py::object& os_path = support::lazy_module<"os.path">();
    const py::object& os = support::lazy_module<"os">();
    const py::object& uuid4 = support::lazy_attr<"uuid", "uuid4">();
    const py::object& dump = support::lazy_attr<"pickle", "dump">();

    // The target is plain concatenation, so `path` must end with a separator: "out/" + "model"
    // gives "out/model.pkl", while "out" would give "outmodel.pkl".
    py::object target = support::add(support::add(path, name), py::str(".pkl"));
    // Written beside the target and renamed over it, so a failed serialisation leaves an
    // existing snapshot of the same name as it was. "xb" refuses an existing file or link.
    py::object folder = os_path.attr("dirname")(target);
    py::object base = os_path.attr("basename")(target);
    // For "out/model.pkl" this gives "out/.model.pkl.<hex>.tmp". It sits in the same folder, so
    // os.replace renames within one file system, and the random hex keeps two concurrent saves of
    // one name from sharing a temporary file.
    py::str temp_name("." + base.cast<std::string>() + "." + uuid4().attr("hex").cast<std::string>() +
                      ".tmp");
    py::object temp = os_path.attr("join")(folder, temp_name);

    // The file is opened outside the try, so a failed open leaves no temporary file to unlink.
    py::object file = open_file(temp, "xb");
    try {
        with_file(file, [&](py::object& f) {
            dump(obj, f, py::arg("protocol") = kPickleProtocol);
            return py::none();
        });
        // This runs only after with_file has closed the file, so the complete pickle is on disk
        // before it replaces the target.
        os.attr("replace")(temp, target);
    } catch (...) {
        try {
            os.attr("unlink")(temp);
        } catch (py::error_already_set&) {
            // The temporary file is already gone; the original error is what matters.
        }
        throw;
    }
}

py::object load_obj(py::object name, py::object path) {
    const py::object& load = support::lazy_attr<"pickle", "load">();
    // Unlike save_obj, this joins with "/", so `path` must be a pathlib.Path rather than text
    // ending in a separator.
    py::object file_path = support::true_divide(path, support::add(name, py::str(".pkl")));
    return with_file(open_file(file_path, "rb"), [&](py::object& f) { return load(f); });
}

py::object get_sample_data_path(py::object folder_name) {
    const py::object& path_type = support::lazy_attr<"pathlib", "Path">();
    // The package must already be imported; otherwise the sys.modules lookup raises KeyError.
    py::object root = py::module_::import("sys").attr("modules")["zorv_core"];
    py::object file = path_type(root.attr("__file__"));
    py::object parent = file.attr("parent");
    // From a package's __init__.py, the folder sits beside that file. From a single module file
    // such as a compiled extension, it sits in a "zorv_core" folder next to the module file.
    if (file.attr("name").attr("endswith")(".py").cast<bool>())
        return support::true_divide(parent, folder_name);
    return support::true_divide(support::true_divide(parent, py::str("zorv_core")), folder_name);
}

// Sample names are plain file names inside the sample folder, never paths.
void check_sample_name(const py::object& filename) {
    if (!py::isinstance<py::str>(filename))
        throw py::type_error("load_sample() takes the sample's name as text");
    const auto name = filename.cast<std::string>();
    const py::object& os = support::lazy_module<"os">();
    // "/" is always refused. os.sep and os.altsep are added when set, which covers "\\" on
    // Windows. Any "..", even inside "a..b", is refused too.
    std::string separators = "/";
    for (const char* attr : {"sep", "altsep"}) {
        py::object sep = os.attr(attr);
        if (!sep.is_none()) separators += sep.cast<std::string>();
    }
    if (name.find_first_of(separators) != std::string::npos || name.find("..") != std::string::npos)
        throw py::value_error("load_sample() takes the name of a sample, not a path: " +
                              py::repr(filename).cast<std::string>());
}

py::object load_sample(py::object filename) {
    const py::object& read_csv = support::lazy_attr<"pandas", "read_csv">();
    const py::object& load = support::lazy_attr<"pickle", "load">();
    check_sample_name(filename);

    py::object folder = get_sample_data_path(py::str("sample_data"));
    py::object name = filename;
    // ".pkl" is tried before ".csv", and the first existing file wins. If neither exists, the name
    // is used as given, so "iris.csv" also works, and a missing file fails in open.
    for (const char* extension : {".pkl", ".csv"}) {
        py::object candidate = support::add(filename, py::str(extension));
        if (support::true_divide(folder, candidate).attr("exists")().cast<bool>()) {
            name = candidate;
            break;
        }
    }
    const auto text = name.cast<std::string>();
    const auto ends_with = [&](std::string_view suffix) { return text.ends_with(suffix); };
    // The file is opened in binary mode for both formats; pandas.read_csv accepts a binary handle.
    return with_file(open_file(support::true_divide(folder, name), "rb"), [&](py::object& f) -> py::object {
        if (ends_with(".pkl")) return load(f);
        if (ends_with(".csv")) return read_csv(f);
        // Any other extension raises only after the file is opened, and with_file closes it on the
        // way out.
        throw py::value_error("load_sample() reads '.pkl' and '.csv' samples only, not " +
                              py::repr(name).cast<std::string>());
    });
}

}  // namespace

void def_utils_files(py::module_& m) {
    support::def_function(m, "save_obj", &save_obj, py::arg("obj"), py::arg("name"), py::arg("path"),
                          "Save `obj` to the snapshot file path + name + '.pkl' (pickle protocol 4).\n"
                          "\n"
                          "The file is written in full before it replaces an existing snapshot of the\n"
                          "same name.");
    support::def_function(m, "load_obj", &load_obj, py::arg("name"), py::arg("path"),
                          "Load the object saved as name + '.pkl' in the folder `path` (a pathlib.Path).\n"
                          "\n"
                          "Snapshots are unpickled, which can run code: load only files you trust.");
    support::def_function(
        m, "load_sample", &load_sample, py::arg("filename"),
        "Load example data from the sample data folder\n"
        "\n"
        "If it's a csv or pkl file, we will process it first and return the original\n"
        "object or pandas dataframe if csv.\n"
        "\n"
        ":param filename: Name of the file to import - only needs the file name, not the full path.\n"
        ":returns: The item loaded from disk\n"
        "\n"
        "Pickled samples are unpickled, which can run code: keep only trusted files there.");
    support::def_function(m, "_get_sample_data_path", &get_sample_data_path,
                          py::arg("folder_name") = py::str("sample_data"),
                          "Return the folder in which the sample data lives");
}

}  // namespace zorv

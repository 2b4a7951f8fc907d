// Who may change the database: the check of the data folder and its file before every
// connection, the private creation of a missing file, a database made anew under a running
// process, and errors that name the file they are about.
//
// The database holds pipelines that are unpickled, that is run, as the user. So the library's
// own file is opened only when nobody else can put a database of theirs in its place, either
// by writing the file or the data folder or by swapping a folder anywhere above them between
// the check and SQLite's open: the file must be the user's, the data folder too, every folder
// above them the user's or root's, and none of them writable by other users. A folder above
// may be writable by others when it has the sticky bit (as /tmp has): others can add entries
// there but cannot rename or remove the user's. A group-writable entry is accepted when its
// group has the user as its only member (a private group, as under umask 002). Links are
// resolved before the check, at every connection, so a linked home or data home is judged by the
// folders it leads to as they are then, and SQLite opens the resolved path that was checked, not
// one that a link could redirect.
#include <string>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/db/models.hpp"
#include "zorv_core/require.hpp"

namespace zorv::models {

namespace {

// SQLite's result codes (the low byte of an extended code) of failures that concern the
// database file itself, not a statement: busy, locked, read-only, I/O, corrupt, full, cannot
// open, not a database.
constexpr int kFileErrorCodes[] = {5, 6, 8, 10, 11, 13, 14, 26};

constexpr int kOthersWrite = 0002;
constexpr int kGroupWrite = 0020;
constexpr int kSticky = 01000;

const py::object& os_module() { return support::lazy_module<"os">(); }
py::object os_path() { return os_module().attr("path"); }

// Where an entry stands: a folder above the data folder, the data folder, the database file.
enum class Place { above, folder, file };

// What a refusal says about an entry, besides what is wrong.
struct Remedies {
    std::string subject;  // "The data folder /x"
    std::string link;     // what to do about a symbolic link
    std::string owner;    // ... about another owner
    std::string mode;     // ... about write access for others
};

Remedies remedies(Place place, const std::string& name, const std::string& folder) {
    switch (place) {
        case Place::above:
            // Every data folder lies below the root folder: no other one avoids it (inside a
            // user namespace it belongs to an unmapped user), only a database kept elsewhere.
            if (name == "/")
                return {"The folder / above the data folder " + folder,
                        "Someone replaced it while it was checked; find out who can change it.", "", ""};
            return {"The folder " + name + " above the data folder " + folder,
                    "Someone replaced it while it was checked; find out who can change it.",
                    "Choose a data folder whose every folder above is yours or root's: set "
                    "XDG_DATA_HOME to a folder of your own.",
                    "Make it writable by its owner alone: chmod go-w " + name +
                        ", or set XDG_DATA_HOME to a folder of your own."};
        case Place::folder:
            return {"The data folder " + name,
                    "Replace the link by a folder of your own: mkdir -m 700 " + name + ".",
                    "Move it away; a new one is then made.", "Make it private: chmod 700 " + name + "."};
        case Place::file:
            break;
    }
    return {"The database file " + name,
            "Remove the link; a new database is then made in its place: rm " + name + ".",
            "Move it away; a new one is then made.", "Make it private: chmod 600 " + name + "."};
}

[[noreturn]] void refuse(const Remedies& entry, const std::string& why, const std::string& remedy) {
    support::raise(PyExc_PermissionError,
                   entry.subject + why +
                       " The database holds pipelines that are loaded as code, so its file and folder must "
                       "be yours, every folder above them yours or root's, and none of them writable by "
                       "other users. " +
                       (remedy.empty() ? std::string("Keep") : remedy + " Or keep") +
                       " the database elsewhere: call zorv_core.db.models.set_dsn("
                       "'sqlite:////path/of/your/own.db') before its first use.");
}

// Whether the group `gid` has the user `uid` as its only member, as the primary group of no
// one else and with no other listed member. A group without members is not one.
bool private_group(long long gid, long long uid) {
    const py::object& pwd = support::lazy_module<"pwd">();
    py::object user, group;
    try {
        user = pwd.attr("getpwuid")(uid);
        group = support::lazy_module<"grp">().attr("getgrgid")(gid);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return false;
    }
    int members = 0;
    for (py::handle entry : pwd.attr("getpwall")()) {
        if (entry.attr("pw_gid").cast<long long>() != gid) continue;
        if (entry.attr("pw_uid").cast<long long>() != uid) return false;
        ++members;
    }
    py::list listed = group.attr("gr_mem");
    if (!listed.empty()) {
        if (listed.size() != 1 || !py::object(listed[0]).equal(user.attr("pw_name"))) return false;
        ++members;
    }
    return members > 0;
}

// Refuses the entry `status` (an lstat result) at `place` when it is a link, belongs to
// someone else or can be written by others.
void check_entry(const py::object& status, Place place, long long uid, const Remedies& entry) {
    const int mode = status.attr("st_mode").cast<int>();
    if (support::truthy(support::lazy_attr<"stat", "S_ISLNK">()(mode)))
        refuse(entry, " is a symbolic link.", entry.link);
    const auto owner = status.attr("st_uid").cast<long long>();
    if (owner != uid && !(place == Place::above && owner == 0))
        refuse(entry, " belongs to another user (uid " + std::to_string(owner) + ").", entry.owner);
    if (place == Place::above && (mode & kSticky) != 0 &&
        support::truthy(support::lazy_attr<"stat", "S_ISDIR">()(mode)))
        return;
    const bool others = (mode & kOthersWrite) != 0;
    const bool group = (mode & kGroupWrite) != 0;
    if (others || (group && !private_group(status.attr("st_gid").cast<long long>(), uid)))
        refuse(entry, " can be written by other users.", entry.mode);
}

// `lstat(path)`, or none when nothing is there.
py::object lstat_or_none(const py::object& path) {
    try {
        return os_module().attr("lstat")(path);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

// The folders from the root down to `resolved`, an absolute path without links.
std::vector<py::object> folders_down_to(const py::object& resolved) {
    std::vector<py::object> chain{resolved};
    py::object path = os_path();
    while (true) {
        py::object parent = path.attr("dirname")(chain.back());
        if (parent.equal(chain.back())) break;
        chain.push_back(parent);
    }
    return {chain.rbegin(), chain.rend()};
}

// Checks the folders from the root down to `resolved` (an absolute path without links), as far
// as they exist; with `data_folder` the last one is the data folder itself.
void check_folders(const py::object& resolved, bool data_folder, long long uid,
                   const std::string& folder_text) {
    const std::vector<py::object> chain = folders_down_to(resolved);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const Place place = data_folder && i + 1 == chain.size() ? Place::folder : Place::above;
        py::object status = lstat_or_none(chain[i]);
        // Not there (yet, or any more): what follows is made by the library, or SQLite reports it.
        if (status.is_none()) break;
        const std::string text = place == Place::folder ? folder_text : support::str_text(chain[i]);
        check_entry(status, place, uid, remedies(place, text, folder_text));
    }
}

// Checks the data folder `folder`, every folder above it and the file `name` in it for the
// user `uid`, and gives the file's path with every link resolved. A missing data folder is
// made, once the folders above it have passed.
py::object check_data_location(const py::object& folder, const py::object& name, long long uid) {
    const std::string folder_text = support::str_text(folder);
    const Remedies own = remedies(Place::folder, folder_text, folder_text);
    py::object status = lstat_or_none(folder);
    // The data folder itself is the library's own: never a link.
    if (!status.is_none() && support::truthy(support::lazy_attr<"stat", "S_ISLNK">()(status.attr("st_mode"))))
        refuse(own, " is a symbolic link.", own.link);
    if (status.is_none()) {
        check_folders(os_path().attr("realpath")(os_path().attr("dirname")(folder)), false, uid, folder_text);
        make_private_folders(folder);
    }
    py::object resolved = os_path().attr("realpath")(folder);
    check_folders(resolved, true, uid, folder_text);
    py::object file = os_path().attr("join")(resolved, name);
    status = lstat_or_none(file);
    if (!status.is_none()) {
        const std::string shown = support::str_text(os_path().attr("join")(folder, name));
        check_entry(status, Place::file, uid, remedies(Place::file, shown, folder_text));
    }
    return file;
}

// Makes a missing database file private to its owner, never through a link in its place:
// SQLite would make it with the process's default mode. With `follow`, a dangling link's
// target is made so instead, where SQLite would make it. Gives whether it made the file.
// Whatever is there already is left as it is; any other failure is left to SQLite to report
// when it opens the file.
bool create_private_file(py::object path, bool follow) {
    const py::object& os = os_module();
    if (follow && support::truthy(os_path().attr("islink")(path)) &&
        !support::truthy(os_path().attr("exists")(path)))
        path = os_path().attr("realpath")(path);
    try {
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
        if (auto no_follow = support::lookup(os, "O_NOFOLLOW")) flags = flags | *no_follow;
        os.attr("close")(os.attr("open")(path, flags, 0600));
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
}

// A database file that was deleted under the running process (or its folder) is made anew
// empty at the next connection. Its schema, default user and project are set up again here,
// before the connection is handed out, and the loss is said once; the current project, which
// named a row of the lost file, is looked up again, and so is the dashboard's address, which
// the new file does not hold. Handles made before belong to the lost file and are refused
// (`require_same_file`).
void set_up_again(const py::object& file) {
    const py::object& m = module();
    py::object registry = m.attr("_session");
    // The process's first set-up is running (or failed and runs again): nothing to redo.
    if (registry.is_none()) return;
    m.attr("logger").attr("warning")(
        "The database file %s was missing (deleted while this process was using it?) and has been made anew: "
        "the projects and pipelines stored in it before are gone.",
        file);
    module_attr("db.migrate", "migrate")(m.attr("_engine"), registry);
    py::dict modules = support::lazy_module<"sys">().attr("modules");
    if (modules.contains("zorv_core.project"))
        modules["zorv_core.project"].attr("__current_project") = py::none();
    if (modules.contains("zorv_core.saas")) {
        py::object dashboard = modules["zorv_core.saas"].attr("__current_config");
        dashboard["server"] = py::none();
        dashboard["token"] = py::none();
    }
}

// `dialect.connect(file, *rest, **cparams)`, the rest of the arguments as SQLAlchemy keeps them,
// with the library's driver connection class: the connection is counted while it opens and
// kept in view for a fork (`models_fork.cpp`).
py::object connect_to(const py::object& dialect, const py::object& record, const py::object& cargs,
                      const py::object& cparams, const py::object& file) {
    // SQLAlchemy hands every connection of the engine the same argument list: it is read here,
    // never changed, so each connection starts from the path the engine was made with.
    py::list arguments = py::reinterpret_steal<py::list>(PySequence_List(cargs.ptr()));
    if (!arguments) throw py::error_already_set();
    arguments[0] = file;
    py::dict settings(cparams);
    settings["factory"] = module().attr("SQLiteConnection");
    py::object connection = open_counted(file, [&] {
        try {
            return py::object(dialect.attr("connect")(*arguments, **settings));
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_Exception)) {
                py::object value = error.value();
                if (PyObject_SetAttrString(value.ptr(), kOpenedFileAttr, file.ptr()) != 0) PyErr_Clear();
            }
            throw;
        }
    });
    if (!record.is_none()) record.attr("info")[kOpenedFileAttr] = file;
    return connection;
}

// Before every connection to a database file. The library's own file is used only when it,
// its folder and the folders above pass the check, and SQLite opens the path that was checked;
// a missing folder is made again, as at import. A file that the caller chose elsewhere with
// `set_dsn` is the caller's choice and is not judged; a missing one is still made private.
// Which of the two a connection is, is decided on the path the engine was made with, the same
// for every connection. Runs under the module's lock, so that a file made anew is set up once
// before any thread connects to it.
py::object open_private_file(py::object dialect, py::object record, py::object cargs, py::object cparams) {
    if (py::len(cargs) == 0 || support::truthy(cparams.attr("get")("uri", false))) return py::none();
    py::object filename = cargs[py::int_(0)];
    if (!py::isinstance<py::str>(filename)) return py::none();
    const std::string name = filename.cast<std::string>();
    if (name.empty() || name == ":memory:") return py::none();
    return support::with_block(module().attr("_lock"), [&](const py::object&) -> py::object {
        const py::object& os = os_module();
        py::object path = os_path();
        py::object folder = path.attr("abspath")(module().attr("USER_DATA_DIR"));
        if (!path.attr("dirname")(path.attr("abspath")(filename)).equal(folder)) {
            refuse_if_forked_in_use(filename);
            if (create_private_file(filename, true)) set_up_again(filename);
            return connect_to(dialect, record, cargs, cparams, filename);
        }
        py::object checked = filename;
        if (auto user = support::lookup(os, "geteuid"))
            checked =
                check_data_location(folder, path.attr("basename")(filename), (*user)().cast<long long>());
        else if (!support::truthy(path.attr("lexists")(folder)))
            make_private_folders(folder);
        refuse_if_forked_in_use(checked);
        if (create_private_file(checked, false)) set_up_again(checked);
        return connect_to(dialect, record, cargs, cparams, checked);
    });
}

// The file a failing connection was opened on: the one the library opened, else the
// engine's.
py::object failed_file(const py::object& context) {
    py::object connection = context.attr("connection");
    if (!connection.is_none() && !support::truthy(connection.attr("invalidated")) &&
        !support::truthy(connection.attr("closed"))) {
        py::object file = connection.attr("info").attr("get")(kOpenedFileAttr);
        if (!file.is_none()) return file;
    }
    py::object file = support::attr_or_none(context.attr("original_exception"), kOpenedFileAttr);
    if (!file.is_none()) return file;
    return context.attr("engine").attr("url").attr("database");
}

// A failure that concerns the database file (a lock not had within the busy timeout, a
// read-only or missing file, ...) names the file, so that a caller with several databases
// knows which one it was. The exception stays the one SQLAlchemy made, of the same type; only
// its text gains the file.
void name_database_file(py::object context) {
    py::object error = context.attr("sqlalchemy_exception");
    if (error.is_none() || !py::isinstance(error, sa("exc").attr("DBAPIError"))) return;
    py::object code = support::attr_or_none(context.attr("original_exception"), "sqlite_errorcode");
    if (code.is_none()) return;
    const long low = code.cast<long>() & 0xff;
    bool concerns_file = false;
    for (int file_code : kFileErrorCodes) concerns_file = concerns_file || low == file_code;
    if (!concerns_file) return;
    py::object file = failed_file(context);
    py::tuple args = error.attr("args");
    if (py::len(args) == 0) return;
    py::list texts(args);
    texts[0] = py::str("{} (database file {})").format(texts[0], file);
    error.attr("args") = py::tuple(texts);
}

}  // namespace

void guard_connections(const py::object& engine) {
    py::object listen = sa("event").attr("listen");
    listen(engine, "do_connect", py::cpp_function(&open_private_file));
    listen(engine, "handle_error", py::cpp_function(&name_database_file));
}

}  // namespace zorv::models

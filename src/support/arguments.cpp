// Argument errors in the interpreter's own words (see arguments.hpp).
//
// pybind11 internals: function_record.
#include "support/arguments.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

namespace {

using pybind11::detail::function_record;

// Worked through its cases: a class-method's first parameter is always "cls"; otherwise a recorded
// name wins; an unnamed first parameter of a method is "self"; any other unnamed one is numbered
// from zero after the receiver, so an unnamed third parameter of a method (index 2) becomes
// "arg1".
std::string parameter_name(const function_record& rec, std::size_t index, Receiver receiver) {
    if (index == 0 && receiver == Receiver::cls) return "cls";
    if (index < rec.args.size() && rec.args[index].name) return rec.args[index].name;
    if (index == 0 && rec.is_method) return "self";
    return "arg" + std::to_string(index - (rec.is_method ? 1 : 0));
}

// PyUnicode_Compare returns 0 only for equal text, so the pointer test settles identical objects
// first and the comparison only runs for distinct objects.
bool same_name(PyObject* a, PyObject* b) {
    // Keywords and parameter names are interned almost always: compare pointers first.
    return a == b || PyUnicode_Compare(a, b) == 0;
}

std::string text_of(PyObject* name) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    // A name that cannot be read as UTF-8 leaves an error set; it is cleared so the message being
    // built does not carry a pending exception, and "?" is written for the name.
    if (!data) {
        PyErr_Clear();
        return "?";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string listed(const std::vector<std::string>& names) {
    const auto quoted = [](const std::string& name) { return "'" + name + "'"; };
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " and " + quoted(names[1]);
    // With three names {a, b, c} the loop adds "'a', " and the return appends "'b', and 'c'",
    // giving the serial comma the interpreter uses.
    std::string text;
    for (std::size_t i = 0; i + 2 < names.size(); ++i) text += quoted(names[i]) + ", ";
    return text + quoted(names[names.size() - 2]) + ", and " + quoted(names.back());
}

std::string missing_text(const std::string& qualname, const char* kind,
                         const std::vector<std::string>& names) {
    // For example "f() missing 2 required positional arguments: 'a' and 'b'"; `kind` is
    // "positional" or "keyword-only".
    return qualname + "() missing " + std::to_string(names.size()) + " required " + kind + " argument" +
           (names.size() == 1 ? "" : "s") + ": " + listed(names);
}

std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

// "f() takes from 1 to 2 positional arguments but 3 positional arguments (and 1 keyword-only
// argument) were given".
std::string too_many_text(const std::string& qualname, std::size_t positional, std::size_t defaults,
                          std::size_t given, std::size_t keyword_only_given) {
    std::string text = qualname + "() takes ";
    // With defaults the range runs from the required count to the full count: 2 positional
    // parameters with 1 default read "from 1 to 2 positional arguments".
    if (defaults > 0)
        text += "from " + std::to_string(positional - defaults) + " to " + std::to_string(positional) +
                " positional arguments";
    else
        text += std::to_string(positional) + " positional argument" + plural(positional);
    text += " but " + std::to_string(given);
    // Only when keyword-only arguments were also given is the given count spelled out as
    // "positional arguments"; otherwise the text is just "but 3 were given".
    if (keyword_only_given > 0)
        text += " positional argument" + plural(given) + " (and " + std::to_string(keyword_only_given) +
                " keyword-only argument" + plural(keyword_only_given) + ")";
    return text + (given == 1 && keyword_only_given == 0 ? " was" : " were") + " given";
}

}  // namespace

std::vector<Parameter> parameters_of(const function_record& rec, Receiver receiver) {
    // The *args and **kwargs entries of the record's argument count are taken off, leaving the
    // named parameters: nargs 4 with both gives 2 named ones.
    const std::size_t named = rec.nargs - (rec.has_args ? 1 : 0) - (rec.has_kwargs ? 1 : 0);
    std::vector<Parameter> out;
    for (std::size_t i = 0; i < named; ++i) {
        // *args sits where keyword-only parameters begin, so with nargs_pos 1 the list reads x,
        // *args, y, **kwargs; the check at 739 appends it when no named parameter follows it.
        if (rec.has_args && i == rec.nargs_pos) out.push_back({"args", Kind::var_positional, {}});
        const bool has_record = i < rec.args.size() && rec.args[i].name;
        Kind kind = Kind::positional_or_keyword;
        // A parameter without a named record cannot be passed by keyword, so it is positional-only
        // whatever its index.
        if (!has_record || i < rec.nargs_pos_only)
            kind = Kind::positional_only;
        else if (i >= rec.nargs_pos)
            kind = Kind::keyword_only;
        out.push_back(
            {parameter_name(rec, i, receiver), kind, has_record ? rec.args[i].value : py::handle()});
    }
    if (rec.has_args && rec.nargs_pos >= named) out.push_back({"args", Kind::var_positional, {}});
    if (rec.has_kwargs) out.push_back({"kwargs", Kind::var_keyword, {}});
    return out;
}

CallRules::CallRules(const std::vector<Parameter>& params, const function_record& rec) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Parameter& p = params[i];
        if (p.kind == Kind::var_positional) {
            var_positional_ = true;
            continue;
        }
        if (p.kind == Kind::var_keyword) {
            var_keyword_ = true;
            continue;
        }
        // The names are interned so that keywords, usually interned too, match in slot_of by
        // pointer; PyUnicode_InternFromString returns a new reference, hence the steal.
        auto name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str()));
        if (!name) throw py::error_already_set();
        const std::size_t record = slots_.size();
        const bool has_record = record < rec.args.size();
        // Slots are the named parameters in order, matched to argument records by slot count;
        // without a record None is accepted and conversion allowed, and `i` keeps the parameter's
        // index for its check.
        slots_.push_back({std::move(name), p.default_value, !has_record || rec.args[record].none,
                          !has_record || rec.args[record].convert, i});
        if (p.kind == Kind::keyword_only) {
            keyword_only_required_ = keyword_only_required_ || !p.default_value;
            continue;
        }
        ++positional_;
        if (p.kind == Kind::positional_only) ++positional_only_;
        // required_prefix_ ends up as the count of positional parameters up to the last one
        // without a default.
        if (p.default_value)
            ++positional_defaults_;
        else
            required_prefix_ = positional_;
    }
}

// Slots are searched twice, by identity first and only then by text, and positional-only slots are
// skipped; -1 means no parameter takes the keyword.
std::ptrdiff_t CallRules::slot_of(PyObject* keyword) const {
    // Positional-only parameters cannot be named, as in the interpreter.
    for (std::size_t j = positional_only_; j < slots_.size(); ++j)
        if (slots_[j].name.ptr() == keyword) return static_cast<std::ptrdiff_t>(j);
    for (std::size_t j = positional_only_; j < slots_.size(); ++j)
        if (same_name(slots_[j].name.ptr(), keyword)) return static_cast<std::ptrdiff_t>(j);
    return -1;
}

// The binding of CPython's own function calls, step by step and in its order: the
// positional arguments, each keyword in turn, the count of positional arguments, the missing
// positional ones, the missing keyword-only ones.
std::string CallRules::binding_error(std::size_t nargs, PyObject* kwnames,
                                     const std::string& qualname) const {
    constexpr std::size_t kLocal = 32;
    // A stack buffer of 32 flags covers most functions without an allocation; given[j] marks slot
    // j as bound.
    bool local[kLocal] = {};
    std::unique_ptr<bool[]> heap;
    bool* given = local;
    if (slots_.size() > kLocal) {
        heap = std::make_unique<bool[]>(slots_.size());
        given = heap.get();
    }
    // Positional arguments bind the leading slots; any beyond the positional parameters are
    // reported only after every keyword is checked, as CPython does.
    for (std::size_t i = 0; i < nargs && i < positional_; ++i) given[i] = true;

    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::ptrdiff_t j = slot_of(keyword);
        // An unknown keyword is swallowed by **kwargs; otherwise a keyword naming a
        // positional-only parameter gives the more specific message, listing every such keyword.
        if (j < 0) {
            if (var_keyword_) continue;
            std::vector<std::string> named_positional_only;
            for (std::size_t p = 0; p < positional_only_; ++p)
                for (std::size_t k2 = 0; k2 < nkw; ++k2)
                    if (same_name(slots_[p].name.ptr(), PyTuple_GET_ITEM(kwnames, k2)))
                        named_positional_only.push_back(text_of(PyTuple_GET_ITEM(kwnames, k2)));
            if (!named_positional_only.empty()) {
                std::string names;
                for (const auto& name : named_positional_only) names += (names.empty() ? "" : ", ") + name;
                return qualname + "() got some positional-only arguments passed as keyword arguments: '" +
                       names + "'";
            }
            return qualname + "() got an unexpected keyword argument '" + text_of(keyword) + "'";
        }
        // A slot already bound, by position or by an earlier keyword, cannot take a second value.
        if (given[j]) return qualname + "() got multiple values for argument '" + text_of(keyword) + "'";
        given[j] = true;
    }

    if (nargs > positional_ && !var_positional_) {
        std::size_t keyword_only_given = 0;
        // Keyword-only slots that were bound are counted for the "(and N keyword-only argument)"
        // part of the message.
        for (std::size_t j = positional_; j < slots_.size(); ++j) keyword_only_given += given[j] ? 1 : 0;
        return too_many_text(qualname, positional_, positional_defaults_, nargs, keyword_only_given);
    }

    std::vector<std::string> missing;
    // A slot with a default never counts as missing; positional gaps are reported before
    // keyword-only ones, and an empty string means the call binds.
    for (std::size_t j = nargs; j < positional_; ++j)
        if (!given[j] && !slots_[j].fallback) missing.push_back(text_of(slots_[j].name.ptr()));
    if (!missing.empty()) return missing_text(qualname, "positional", missing);
    for (std::size_t j = positional_; j < slots_.size(); ++j)
        if (!given[j] && !slots_[j].fallback) missing.push_back(text_of(slots_[j].name.ptr()));
    if (!missing.empty()) return missing_text(qualname, "keyword-only", missing);
    return {};
}

PyObject* CallRules::value_of(std::size_t slot, PyObject* const* args, std::size_t nargs,
                              PyObject* kwnames) const {
    // Keyword values follow the positional ones in the vectorcall array, so the k-th keyword's
    // value is args[nargs + k]; an unbound slot yields its default, which may be null.
    if (slot < positional_ && slot < nargs) return args[slot];
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (slot >= positional_only_)
        for (std::size_t k = 0; k < nkw; ++k)
            if (same_name(slots_[slot].name.ptr(), PyTuple_GET_ITEM(kwnames, k))) return args[nargs + k];
    return slots_[slot].fallback.ptr();
}

std::string CallRules::conversion_error(PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                                        const CallChecks& checks, const std::string& qualname) const {
    // Slots are checked in parameter order and only the first refused argument is reported; a slot
    // with no value at all is passed over.
    for (std::size_t j = 0; j < slots_.size(); ++j) {
        const Slot& slot = slots_[j];
        PyObject* value = value_of(j, args, nargs, kwnames);
        if (!value) continue;
        // The check is looked up by the parameter's index; an index past the list means the slot
        // has no check beyond the None rule.
        const ArgumentCheck* check = slot.check < checks.params.size() ? &checks.params[slot.check] : nullptr;
        const bool refused = (!slot.takes_none && value == Py_None) ||
                             (check && check->accepts && !check->accepts(value, slot.convert));
        if (!refused) continue;
        // Worded as the interpreter's built-in functions word a wrong argument type.
        const std::string head = qualname + "() argument '" + text_of(slot.name.ptr()) + "' must ";
        if (!check || !check->expected) return head + "not be None";
        // For example "f() argument 'x' must be int, not str", naming the value's type.
        return head + "be " + check->expected() + ", not " +
               (value == Py_None ? "None" : Py_TYPE(value)->tp_name);
    }
    return {};
}

bool receiver_fits(Receiver kind, PyObject* receiver, PyTypeObject* owner, const char* name) {
    // The texts of CPython's method and class-method descriptors.
    if (kind == Receiver::instance) {
        if (PyObject_TypeCheck(receiver, owner)) return true;
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object", name,
                     owner->tp_name, Py_TYPE(receiver)->tp_name);
        return false;
    }
    if (kind != Receiver::cls) return true;
    if (!PyType_Check(receiver)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%s' for type '%.100s' needs a type, not a '%.100s' as arg 2", name,
                     owner->tp_name, Py_TYPE(receiver)->tp_name);
        return false;
    }
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(receiver), owner)) return true;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a subtype of '%.100s' but received '%.100s'",
                 name, owner->tp_name, reinterpret_cast<PyTypeObject*>(receiver)->tp_name);
    return false;
}

}  // namespace support

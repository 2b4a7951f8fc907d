/*
 * Builds Python classes the way a class statement does, and defines enums and named tuples in a
 * module. ClassBuilder's setters only record bases, a metaclass and namespace entries. build()
 * then asks types.prepare_class for the metaclass and namespace, fills the namespace, calls the
 * metaclass, hands each collected function the new class, and binds the class on the module. So
 * every entry must be added before build() runs.
 */
#include "support/classes.hpp"

#include <stdexcept>
#include <string_view>

namespace support {

// Every other name comes back as the same pointer; "__init__" becomes "init" and "__setstate__"
// becomes "setstate".
const char* function_name(const char* name) {
    const std::string_view view(name);
    if (view == "__init__") return "init";
    if (view == "__setstate__") return "setstate";
    return name;
}

ClassBuilder::ClassBuilder(py::handle module, const char* name, const char* doc)
    : module_(py::reinterpret_borrow<py::object>(module)),
      name_(name),
      doc_(doc ? py::object(py::str(doc)) : py::object(py::none())) {}

ClassBuilder& ClassBuilder::base(py::handle cls) {
    bases_.push_back(py::reinterpret_borrow<py::object>(cls));
    return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::handle meta) {
    metaclass_ = py::reinterpret_borrow<py::object>(meta);
    return *this;
}

ClassBuilder& ClassBuilder::abstract_base() { return metaclass(lazy_attr<"abc", "ABCMeta">()); }

ClassBuilder& ClassBuilder::entry(const char* name, py::object value) {
    entries_.emplace_back(name, std::move(value));
    return *this;
}

py::object ClassBuilder::make_property(py::object get, py::object set, const char* doc) {
    return lazy_attr<"builtins", "property">()(get, set, py::none(),
                                               doc ? py::object(py::str(doc)) : py::object(py::none()));
}

py::object ClassBuilder::build() {
    py::tuple bases(bases_.size());
    for (std::size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::dict keywords;
    // With no metaclass set, no keyword is passed and prepare_class derives the metaclass from the
    // bases; with no bases the tuple is empty and the class derives from object.
    if (metaclass_) keywords["metaclass"] = metaclass_;
    // What a class statement does: choose the metaclass, let it prepare the namespace, fill
    // the namespace, then create the class.
    py::tuple prepared = lazy_attr<"types", "prepare_class">()(py::str(name_), bases, keywords);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::dict meta_keywords = prepared[2];
    // These are written before the entries, so in a dict namespace an entry named __doc__ or
    // __qualname__ replaces them.
    ns["__module__"] = module_.attr("__name__");
    ns["__qualname__"] = py::str(name_);
    ns["__doc__"] = doc_;
    for (auto& [name, value] : entries_) ns[py::str(name)] = value;
    py::object cls = meta(py::str(name_), bases, ns, **meta_keywords);
    // Functions get their owner only here, because the class object does not exist until the
    // metaclass returns.
    for (const py::object& func : functions_) set_owner(func, cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

void init_support(py::module_& /*root*/) { init_signatures(); }

py::object define_enum(py::handle module, const char* name,
                       std::initializer_list<std::pair<const char*, py::object>> members, const char* doc) {
    py::list items;
    for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
    // Passing module and qualname lets pickle find the enum by reference instead of leaving the
    // functional Enum API to work out its module.
    py::object cls =
        lazy_attr<"enum", "Enum">()(py::str(name), items, py::arg("module") = module.attr("__name__"),
                                    py::arg("qualname") = py::str(name));
    if (doc) cls.attr("__doc__") = py::str(doc);
    module.attr(name) = cls;
    return cls;
}

py::object define_namedtuple(py::handle module, const char* name, std::initializer_list<const char*> fields,
                             const char* doc) {
    py::list names;
    for (const char* field : fields) names.append(py::str(field));
    py::object cls = lazy_attr<"collections", "namedtuple">()(py::str(name), names,
                                                              py::arg("module") = module.attr("__name__"));
    if (doc) cls.attr("__doc__") = py::str(doc);
    module.attr(name) = cls;
    return cls;
}

}  // namespace support

// The fields of a project's KPI map and of the per-run KPI records in its two lists, which the
// KPI steps write, the project accumulates and a pipeline record reads back. They are declared
// once, as the table in kpi_fields.def: each field's name, kind, place in the project's map and
// KPI column label. The constants `kpi::k...` name single fields; everything that goes through
// the fields of one kind (the project's defaults and baseline, the measured KPIs, the
// decreases, the KPI columns) walks `kFields` or the selections below, so a field is declared
// in one place only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace zorv::kpi {

// What a field is (kpi_fields.def explains each).
enum class Kind { count, list, run, measured, decrease };

// A field's place in the project's map.
enum class InProject { absent, zero, empty_list, baseline };

struct Field {
    const char* name;
    Kind kind;
    InProject project;
    const char* column;       // its KPI column label, or nullptr
    const char* decrease_of;  // a decrease's measured KPI, or nullptr
};

#define ZORV_KPI_FIELD(constant, name, ...) inline constexpr const char* constant = name;
#include "zorv_core/kpi_fields.def"
#undef ZORV_KPI_FIELD

// Every field, in the table's order.
inline constexpr std::array kFields = {
#define ZORV_KPI_FIELD(constant, name, kind, project, column, decrease_of) \
    Field{constant, Kind::kind, InProject::project, column, decrease_of},
#include "zorv_core/kpi_fields.def"
#undef ZORV_KPI_FIELD
};

// Each decrease names a measured KPI and no other field names one; only measured KPIs are kept
// as a baseline; no two fields share a name.
consteval bool well_formed() {
    const auto fields_named = [](std::string_view name) {
        return std::ranges::count_if(kFields, [&](const Field& f) { return f.name == name; });
    };
    const auto measured = [](std::string_view name) {
        return std::ranges::any_of(
            kFields, [&](const Field& f) { return f.kind == Kind::measured && f.name == name; });
    };
    for (const Field& field : kFields) {
        if (fields_named(field.name) != 1) return false;
        if ((field.kind == Kind::decrease) != (field.decrease_of != nullptr)) return false;
        if (field.decrease_of && !measured(field.decrease_of)) return false;
        if (field.project == InProject::baseline && field.kind != Kind::measured) return false;
    }
    return true;
}
static_assert(well_formed(),
              "kpi_fields.def: a decrease names a measured KPI, a baseline is measured, "
              "and every name is used once");

// The fields for which `keep(field)` holds, in the table's order.
template <auto Keep>
consteval auto select() {
    constexpr std::size_t n = static_cast<std::size_t>(std::ranges::count_if(kFields, Keep));
    std::array<Field, n> selected{};
    std::ranges::copy_if(kFields, selected.begin(), Keep);
    return selected;
}

// The KPIs a run measures, in the order of records and store maps.
inline constexpr auto kMeasured = select<[](const Field& f) { return f.kind == Kind::measured; }>();

// A debias run's percent decreases, each with the measured KPI it compares.
inline constexpr auto kDecreases = select<[](const Field& f) { return f.kind == Kind::decrease; }>();

// The measured KPIs a project keeps from one data run as its baseline.
inline constexpr auto kBaseline = select<[](const Field& f) { return f.project == InProject::baseline; }>();

// The keys every project KPI map holds, in order, with their defaults.
inline constexpr auto kProjectMap = select<[](const Field& f) { return f.project != InProject::absent; }>();

// The fields shown as KPI columns, in the columns' order.
inline constexpr auto kColumns = select<[](const Field& f) { return f.column != nullptr; }>();

}  // namespace zorv::kpi

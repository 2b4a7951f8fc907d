// The issue list and the issue summary of the protected-group statistics.
//
// The list is the union of every table's issue rows, one per (segment, issue); the joins
// that would build it in pandas sort their keys (and refuse labels that mix numbers and
// texts), so the rows are gathered here in the tables' order and sorted once with the
// segment-label key. pandas builds the final frames and their JSON texts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/pipelines/steps/profiling.hpp"
#include "zorv_core/pipelines/steps/segment_order.hpp"

namespace zorv::steps::profiling {

namespace {

// One row of the issue list: a label id, an issue word (none: missing) and, on correlation
// and proxy rows, the features.
struct IssueRow {
    std::size_t id;
    const char* issue;
    const std::vector<py::object>* features;
};

std::vector<IssueRow> issue_rows(const IssueInputs& in) {
    std::vector<IssueRow> rows;
    const std::size_t ns = in.map_segments;
    for (std::size_t s = 0; s < ns; ++s)
        rows.push_back(
            {s, std::strcmp(in.sample_issue2[s], "no_issue") ? in.sample_issue2[s] : nullptr, nullptr});
    for (std::size_t s = 0; s < ns; ++s)
        if (!std::strcmp(in.sample_issue3[s], "skewed_unpriv_sample"))
            rows.push_back({s, in.sample_issue3[s], nullptr});
    for (std::size_t s = 0; s < ns; ++s) rows.push_back({s, in.volume_issue[s], nullptr});
    for (std::size_t k = 0; k < in.bias_ids.size(); ++k)
        if (in.bias_flagged[k]) rows.push_back({in.bias_ids[k], "limited_features_issue", nullptr});
    for (std::size_t s = 0; s < ns; ++s)
        if (!in.corr_features[s].empty()) rows.push_back({s, "correlation_issue", &in.corr_features[s]});
    for (std::size_t s = 0; s < ns; ++s)
        if (!in.proxy_features[s].empty()) rows.push_back({s, "proxy_issue", &in.proxy_features[s]});
    return rows;
}

// Issue words compare by character codes; a missing word sorts last.
std::vector<double> word_places(const std::vector<const char*>& words) {
    std::vector<double> places(words.size(), engine::kNaN);
    std::vector<std::string> distinct;
    for (const char* word : words)
        if (word) distinct.emplace_back(word);
    std::sort(distinct.begin(), distinct.end());
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i])
            places[i] = static_cast<double>(std::lower_bound(distinct.begin(), distinct.end(), words[i]) -
                                            distinct.begin());
    return places;
}

py::list features_list(const std::vector<py::object>& features) {
    py::list out;
    for (const auto& feature : features) out.append(feature);
    return out;
}

// Steps 13 to 19: the summary of the sorted issue list.
std::pair<py::object, py::object> summary(const IssueInputs& in, const std::vector<IssueRow>& rows,
                                          const std::vector<std::size_t>& order) {
    // Steps 13 to 15: rows of segments with every combination and enough rows, one per feature.
    struct Entry {
        const char* issue;
        py::object feature;
        std::size_t id;
    };
    std::vector<Entry> entries;
    const py::str not_applicable("N/A");
    for (const std::size_t r : order) {
        const IssueRow& row = rows[r];
        if (row.id < in.map_segments && (!std::strcmp(in.sample_issue1[row.id], "missing_sample") ||
                                         !std::strcmp(in.volume_issue[row.id], "low_volume_group")))
            continue;
        if (!row.issue) continue;  // step 16: rows without an issue belong to no group
        if (!row.features)
            entries.push_back({row.issue, not_applicable, row.id});
        else
            for (const auto& feature : *row.features) entries.push_back({row.issue, feature, row.id});
    }
    // Step 16: groups by (issue, feature) in ascending order, segments in row order.
    std::vector<const char*> issues;
    std::vector<py::object> features;
    for (const auto& entry : entries) {
        issues.push_back(entry.issue);
        features.push_back(entry.feature);
    }
    const std::vector<double> issue_place = word_places(issues), feature_place = label_places(features);
    std::map<std::pair<double, double>, std::vector<std::size_t>> groups;
    // A feature without a place (a missing name) groups after every named one.
    for (std::size_t k = 0; k < entries.size(); ++k)
        groups[{issue_place[k], std::isnan(feature_place[k]) ? HUGE_VAL : feature_place[k]}].push_back(k);
    // Steps 16 to 18 make one frame: the groups' rows, then those of step 17 (without features),
    // each part keeping its own row labels 0, 1, 2, ... It is the frame that concatenating a frame
    // of each part gives, made without pandas' concatenation, which warns (pandas 2) that it will
    // type the columns of an empty or all-missing part otherwise.
    py::list issue, feature, segments;
    std::vector<std::int64_t> index;
    for (const auto& [key, members] : groups) {
        index.push_back(static_cast<std::int64_t>(py::len(issue)));
        issue.append(entries[members.front()].issue);
        feature.append(entries[members.front()].feature);
        py::list group;
        for (const std::size_t k : members) group.append(in.labels[entries[k].id]);
        segments.append(group);
    }
    // Step 17: the segments lacking a combination or rows, from the whole list.
    const py::object nan = py::float_(engine::kNaN);
    std::int64_t missing = 0;
    for (const char* word : {"low_volume_group", "missing_sample"}) {
        py::list listed;
        for (const std::size_t r : order)
            if (rows[r].issue && !std::strcmp(rows[r].issue, word)) listed.append(in.labels[rows[r].id]);
        if (py::len(listed)) {
            index.push_back(missing++);
            issue.append(word);
            feature.append(nan);
            segments.append(listed);
        }
    }
    // Step 19: without the "no_volume_issue" rows.
    py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(index.size()));
    std::copy(index.begin(), index.end(), labels.mutable_data());
    py::object joined = make_frame({{"issue", issue}, {"features", feature}, {"segments", segments}}, labels);
    py::object result = joined[joined["issue"].attr("__ne__")("no_volume_issue")];
    py::list columns;
    for (const char* name : {"issue", "features", "segments"}) columns.append(name);
    result = result[columns];
    return {result, result.attr("to_json")(py::arg("orient") = "records")};
}

}  // namespace

IssueResults assemble_issues(const IssueInputs& in) {
    const std::vector<IssueRow> rows = issue_rows(in);
    std::vector<std::size_t> ids, positions(rows.size());
    std::vector<const char*> words;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ids.push_back(rows[r].id);
        words.push_back(rows[r].issue);
        positions[r] = r;
    }
    const std::vector<double> segment_place = row_label_places(in.labels, ids),
                              issue_place = word_places(words);
    const engine::OrderKey keys[] = {{segment_place, true}, {issue_place, true}};
    const std::vector<std::size_t> order = engine::stable_order(keys, positions);

    const py::object nan = py::float_(engine::kNaN);
    py::list segment, issue, features, index;
    for (const std::size_t r : order) {
        segment.append(in.labels[rows[r].id]);
        issue.append(rows[r].issue ? py::object(py::str(rows[r].issue)) : nan);
        features.append(rows[r].features ? py::object(features_list(*rows[r].features)) : nan);
        index.append(r);
    }
    const bool empty = rows.empty();
    auto column = [&](py::list values) { return empty ? py::object(py::list()) : py::object(values); };
    IssueResults results;
    results.issues_dataframe_final = make_frame(
        {{"segment", column(segment)}, {"issue", column(issue)}, {"features", column(features)}}, index);
    results.issues_json = results.issues_dataframe_final.attr("to_json")(py::arg("orient") = "split");
    std::tie(results.issues_summary, results.issues_summary_json) = summary(in, rows, order);
    return results;
}

}  // namespace zorv::steps::profiling

"""The profiling steps written out literally with pandas, NumPy and SciPy.

The steps compute their statistics in the engine; this module computes the same tables the
slow, obvious way (a boolean selection per segment and feature, `mean`, `entropy`,
`corrcoef`, `rank`, frame joins and sorts, `to_json`) and is what the tests compare them with.
Where the obvious way cannot work (pandas refuses to sort or join labels that mix numbers and
texts) it sorts with `label_key` and joins on the labels' positions.
"""

import math
import numbers
import warnings

import numpy as np
import pandas as pd
from scipy.stats import entropy

PROFILE_COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                   "feature_segment_index", "feature_index_ranking", "comparison_with_average", "group_volume"]
TOP5_COLUMNS = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                "comparison_with_average", "group_volume"]


def is_missing(value):
    if value is None or value is pd.NA:
        return True
    return isinstance(value, (float, np.floating)) and math.isnan(value)


def label_key(value):
    """Numbers before texts, numbers by value, texts by character codes; others after texts."""
    if isinstance(value, (bool, np.bool_, numbers.Real)) and not isinstance(value, str):
        return (0, value)
    if isinstance(value, str):
        return (1, value)
    return (2, 0)


def sorted_positions(columns, positions=None):
    """Stable order of rows by (values, ascending, is_label) keys, missing values last."""
    n = len(columns[0][0])
    order = list(range(n)) if positions is None else list(positions)
    for values, ascending, is_label in reversed(columns):
        present = [i for i in order if not is_missing(values[i])]
        missing = [i for i in order if is_missing(values[i])]
        key = (lambda i: label_key(values[i])) if is_label else (lambda i: values[i])
        order = sorted(present, key=key, reverse=not ascending) + missing
    return order


def sort_frame(df, keys):
    """`keys`: (column, ascending, is_label); the frame's rows in that order, labels kept."""
    columns = [(list(df[name]), ascending, is_label) for name, ascending, is_label in keys]
    return df.iloc[sorted_positions(columns)] if len(df) else df


def register(store, step, settings):
    store.set_default("thresholds", [])
    store.thresholds.extend((step, name, value) for name, value in settings)


def profile(store, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
            group_threshold=1000):
    register(store, "ProfilerStep", [("descriptive_metric", descriptive_metric), ("index_threshold", index_threshold),
                                     ("limited_features_threshold", limited_features_threshold),
                                     ("group_threshold", group_threshold)])
    entropy_failed, relative_failed, rows = [], [], []
    upper, lower = 100 + index_threshold, 100 - index_threshold
    for label, mask in store.segment_labels.items():
        x = store.dataset.x_train
        volume = x[mask].shape[0]
        if not volume >= group_threshold:
            continue
        names = store.dataset.get_dataset_column_names()
        for i in range(len(names)):
            name = names[i]
            segment_values, all_values = x[mask, i], x[:, i]
            failed = False
            try:
                segment_entropy = entropy(segment_values)
            except Exception:
                entropy_failed.append((label, name))
                failed = True
            try:
                if failed:
                    raise ValueError
                segment_entropy / entropy(all_values)
            except Exception:
                relative_failed.append((label, name))
            s, a = descriptive_metric(segment_values), descriptive_metric(all_values)
            raw = 100 * (1 + (s - a) / (0.1 if a == 0 else a))
            if math.isfinite(raw):
                index = int(raw)
                comparison = ("above_average" if index > upper else
                              "below_average" if index < lower else "within_avg_interval")
                ranking = abs(index - 100)
            else:
                index = ranking = comparison = None
            rows.append((label, name, a, s, index, ranking, comparison, volume))
    df = pd.DataFrame(rows, columns=PROFILE_COLUMNS)
    df["rank_index"] = df.groupby("segment", sort=False)["feature_index_ranking"].rank(ascending=False)

    bias = store.segment_bias_metrics
    df["equal_opp_diff"] = [bias.get(label, np.nan) for label in df["segment"]]
    profiled = set()
    for label in df["segment"]:
        profiled.add(label)
    only_bias = [(label, value) for label, value in bias.items() if label not in profiled]
    if only_bias:
        extra = pd.DataFrame({"segment": [label for label, _ in only_bias],
                              "equal_opp_diff": [value for _, value in only_bias]})
        df = pd.concat([df, extra], ignore_index=True)
    df["limited_features_issue"] = np.where(df["equal_opp_diff"] > limited_features_threshold,
                                            "limited_features_issue", "no_issue")
    df = sort_frame(df, [("segment", False, True), ("rank_index", False, False)])
    clean = df[df["group_volume"] >= group_threshold]
    ordered = sort_frame(clean, [("segment", True, True), ("rank_index", True, False)])
    first5 = ordered.groupby("segment", sort=False).head(5) if len(ordered) else ordered
    top5 = first5[TOP5_COLUMNS]
    store.profiler_dataframe_clean = clean
    store.profiler_dataframe_top5 = top5
    store.profiler_json = clean.to_json(orient="split")
    store.profiler_json_top5 = first5.to_json(orient="records")
    if entropy_failed:
        store.entropy_segment_failed = entropy_failed
    if relative_failed:
        store.relative_entropy_segment_failed = relative_failed


def corrcoef(x, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.corrcoef(x, y)[0, 1]


def protected_stats(store, sampling_threshold=80, skew_threshold=0.2, limited_features_threshold=0.2,
                    correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=1000):
    register(store, "ProtectedStatsStep", [
        ("group_threshold", group_threshold), ("sampling_threshold", sampling_threshold),
        ("skew_threshold", skew_threshold), ("correlation_threshold", correlation_threshold),
        ("limited_features_threshold", limited_features_threshold), ("proxy_threshold", proxy_threshold)])
    ds, bp = store.dataset, store.bias_params
    x, y, p = ds.x_train, ds.y_train, ds.protected_train
    pos, neg, priv, unpriv = bp.positive_outcome_label, bp.negative_outcome_label, bp.privileged, bp.unprivileged

    rows = []
    for label, mask in store.segment_labels.items():
        volume = x[mask].shape[0]
        vpp = np.sum((y == pos) & (p == priv) & mask)
        vpn = np.sum((y == neg) & (p == priv) & mask)
        vup = np.sum((y == pos) & (p == unpriv) & mask)
        vun = np.sum((y == neg) & (p == unpriv) & mask)
        P, U = vpn + vpp, vun + vup
        missing = min(vpp, vpn, vup, vun) == 0
        issue1 = "missing_sample" if missing else "no_issue"
        if missing:
            issue2 = issue3 = "missing_sample"
        else:
            unpriv_index = 100 * (1 + (U - P) / (U + P))
            priv_index = 100 * (1 + (P - U) / (U + P))
            issue2 = ("low_unpriv_sample" if unpriv_index < sampling_threshold else
                      "low_priv_sample" if priv_index < sampling_threshold else "no_issue")
            unpriv_rate, priv_rate = vup / U, vpp / P
            issue3 = ("skewed_priv_sample" if unpriv_rate - priv_rate > skew_threshold else
                      "skewed_unpriv_sample" if priv_rate - unpriv_rate > skew_threshold else "no_issue")
        rows.append((label, vpp, vpn, vup, vun, issue1, issue2, issue3, volume))
    sampling = pd.DataFrame(rows, columns=["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                           "vol_unpriv_neg", "sample_issue1", "sample_issue2", "sample_issue3",
                                           "group_volume"])
    sampling_clean = sampling[sampling["group_volume"] >= group_threshold]

    names = ds.get_dataset_column_names()
    rows = []
    for label, mask in store.segment_labels.items():
        volume = x[mask].shape[0]
        for i in range(len(names)):
            corr = corrcoef(x[mask, i], p[mask])
            rows.append((label, names[i], corr, "proxy_issue" if abs(corr) > proxy_threshold else "no_issue", volume))
    proxy = pd.DataFrame(rows, columns=["segment", "feature_name", "correlation", "proxy_issue", "group_volume"])
    proxy["rank_proxy"] = proxy.groupby("segment", sort=False)["correlation"].rank(ascending=False)
    proxy = sort_frame(proxy, [("segment", True, True), ("rank_proxy", True, False)])
    proxy_clean = proxy[proxy["group_volume"] >= group_threshold]

    rows = []
    for label, mask in store.segment_labels.items():
        volume = x[mask].shape[0]
        mask_priv, mask_unpriv = (p == priv) & mask, (p == unpriv) & mask
        for i in range(len(names)):
            corr_priv = corrcoef(x[mask_priv, i], y[mask_priv])
            corr_unpriv = corrcoef(x[mask_unpriv, i], y[mask_unpriv])
            diff = abs(corr_unpriv - corr_priv)
            # A difference that is not a number is no issue, as for the proxy test.
            issue = "correlation_issue" if diff >= correlation_threshold else "no_issue"
            rows.append((label, names[i], corr_priv, corr_unpriv, diff, issue, volume))
    corr = pd.DataFrame(rows, columns=["segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                       "correlation_difference", "correlation_issue", "group_volume"])
    corr["rank_corr_diff"] = corr.groupby("segment", sort=False)["correlation_difference"].rank(ascending=False)
    corr = sort_frame(corr, [("segment", False, True), ("rank_corr_diff", False, False)])
    corr_clean = corr[corr["group_volume"] >= group_threshold]

    bias_map = store.segment_bias_metrics
    bias = pd.DataFrame({"equal_opp_diff": list(bias_map.values())}, index=list(bias_map.keys()))
    bias["segment"] = list(bias_map.keys())
    bias["limited_features_issue"] = np.where(bias["equal_opp_diff"] > limited_features_threshold,
                                              "limited_features_issue", "no_issue")
    sampling["group_volume_issue"] = np.where(sampling["group_volume"] >= group_threshold,
                                              "no_volume_issue", "low_volume_group")

    final, issues_json, summary, summary_json = assemble(sampling, bias, corr, proxy)
    store.nr_issues_tested = 6
    store.sampling_dataframe_clean = sampling_clean
    store.sampling_json = sampling_clean.to_json(orient="split")
    store.proxy_dataframe_clean = proxy_clean
    store.proxy_json = proxy_clean.to_json(orient="split")
    store.corr_dataframe_clean = corr_clean
    store.corr_json = corr_clean.to_json(orient="split")
    store.issues_dataframe_final = final
    store.issues_json = issues_json
    store.issues_summary = summary
    store.issues__summary_json = summary_json


def feature_lists(df, issue_column):
    """(segment, issue) groups in ascending order with their features in row order."""
    groups = {}
    for label, issue, name in zip(df["segment"], df[issue_column], df["feature_name"]):
        groups.setdefault((label, issue), []).append(name)
    keys = sorted(groups, key=lambda pair: (label_key(pair[0]), pair[1]))
    out = pd.DataFrame({"segment": [k[0] for k in keys], issue_column: [k[1] for k in keys],
                        "Features": [groups[k] for k in keys]})
    return out[out[issue_column] != "no_issue"]


def assemble(sampling, bias, corr, proxy):
    corr_issues = feature_lists(corr, "correlation_issue")
    proxy_issues = feature_lists(proxy, "proxy_issue")
    low_sample = sampling[["segment", "sample_issue2"]].rename(columns={"sample_issue2": "issue"})
    low_sample = low_sample[low_sample["issue"] != "no_issue"]
    skew = sampling[["segment", "sample_issue3"]].rename(columns={"sample_issue3": "issue"})
    skew = skew[skew["issue"] == "skewed_unpriv_sample"]
    group = sampling[["segment", "group_volume_issue"]].rename(columns={"group_volume_issue": "issue"})
    bias_issue = bias[["segment", "limited_features_issue"]].rename(columns={"limited_features_issue": "issue"})
    bias_issue = bias_issue[bias_issue["issue"] != "no_issue"]
    corr_issue = corr_issues.rename(columns={"correlation_issue": "issue", "Features": "Features_correlation"})
    proxy_issue = proxy_issues.rename(columns={"proxy_issue": "issue", "Features": "Features_proxy"})

    # Joins on the labels' positions: pandas sorts the keys of an outer join and cannot sort
    # labels that mix numbers and texts.
    labels = []
    def ids(frame):
        out = []
        for label in frame["segment"]:
            for k, known in enumerate(labels):
                if known == label or (is_missing(known) and is_missing(label)):
                    out.append(k)
                    break
            else:
                labels.append(label)
                out.append(len(labels) - 1)
        return frame.assign(segment=out)

    frame = ids(sampling[["segment"]]).merge(ids(low_sample), on="segment", how="outer")
    for right in (skew, group, bias_issue, corr_issue, proxy_issue):
        frame = frame.merge(ids(right), on=["segment", "issue"], how="outer")
    features = [fp if isinstance(fp, list) else fc for fp, fc in zip(frame["Features_proxy"],
                                                                      frame["Features_correlation"])]
    frame = frame.assign(features=[f if isinstance(f, list) else np.nan for f in features])
    frame = frame[["segment", "issue", "features"]]
    frame = frame.assign(segment=[labels[k] for k in frame["segment"]])
    final = sort_frame(frame, [("segment", True, True), ("issue", True, False)])
    issues_json = final.to_json(orient="split")

    # Summary.
    volume_of = {k: (g, s) for k, g, s in zip(ids(sampling[["segment"]])["segment"],
                                              sampling["group_volume_issue"], sampling["sample_issue1"])}
    final_ids = ids(final[["segment"]])["segment"]
    kept = [i for i, k in enumerate(final_ids)
            if volume_of.get(k, (None, None))[1] != "missing_sample"
            and volume_of.get(k, (None, None))[0] != "low_volume_group"]
    rows = []
    for i in kept:
        label, issue, features = final.iloc[i]["segment"], final.iloc[i]["issue"], final.iloc[i]["features"]
        for feature in (features if isinstance(features, list) else ["N/A"]):
            rows.append((label, issue, feature))
    groups = {}
    for label, issue, feature in rows:
        if is_missing(issue):
            continue
        groups.setdefault((issue, feature), []).append(label)
    keys = sorted(groups, key=lambda pair: (pair[0], label_key(pair[1])))
    grouped = pd.DataFrame({"issue": [k[0] for k in keys], "features": [k[1] for k in keys],
                            "segments": [sorted(groups[k], key=label_key) for k in keys]})
    missing_rows = {}
    for label, issue in zip(final["segment"], final["issue"]):
        if issue in ("missing_sample", "low_volume_group"):
            missing_rows.setdefault(issue, []).append(label)
    missing_part = pd.DataFrame({"issue": sorted(missing_rows),
                                 "segments": [sorted(missing_rows[k], key=label_key) for k in sorted(missing_rows)]})
    summary = pd.concat([grouped, missing_part])
    summary = summary[summary["issue"] != "no_volume_issue"]
    summary = summary[["issue", "features", "segments"]]
    return final, issues_json, summary, summary.to_json(orient="records")

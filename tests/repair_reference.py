"""A literal NumPy implementation of resampling repairs, written from their definition.

The library's resampling must equal it draw for draw; the tests and the resampling
benchmark compare against it.
"""
import numpy as np


def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    unprivileged_pos = (protected == unprivileged) & (label == positive_outcome)
    privileged_pos = (protected == privileged) & (label == positive_outcome)
    unprivileged_neg = (protected == unprivileged) & (label == negative_outcome)
    privileged_neg = (protected == privileged) & (label == negative_outcome)

    pos_label_unprivileged = unprivileged_pos.sum()
    pos_label_privileged = privileged_pos.sum()
    pos_label_min = min(pos_label_unprivileged, pos_label_privileged)
    pos_label_max = max(pos_label_unprivileged, pos_label_privileged)
    pos_label = int(pos_label_min * (1 - ratio) + pos_label_max * ratio)

    neg_label_unprivileged = unprivileged_neg.sum()
    neg_label_privileged = privileged_neg.sum()
    neg_label_min = min(neg_label_unprivileged, neg_label_privileged)
    neg_label_max = max(neg_label_unprivileged, neg_label_privileged)
    neg_label = int(neg_label_min * (1 - ratio) + neg_label_max * ratio)

    rng = np.random.default_rng(seed=random_seed)

    unprivileged_pos_indx = np.where(unprivileged_pos)[0]
    privileged_pos_indx = np.where(privileged_pos)[0]
    unprivileged_neg_indx = np.where(unprivileged_neg)[0]
    privileged_neg_indx = np.where(privileged_neg)[0]

    if pos_label > 0 and pos_label_unprivileged > 0 and pos_label_privileged > 0:
        unprivileged_pos_sample = rng.choice(unprivileged_pos_indx, size=pos_label, replace=True)
        privileged_pos_sample = rng.choice(privileged_pos_indx, size=pos_label, replace=True)
    else:
        unprivileged_pos_sample = unprivileged_pos_indx
        privileged_pos_sample = privileged_pos_indx

    if neg_label > 0 and neg_label_unprivileged > 0 and neg_label_privileged > 0:
        unprivileged_neg_sample = rng.choice(unprivileged_neg_indx, size=neg_label, replace=True)
        privileged_neg_sample = rng.choice(privileged_neg_indx, size=neg_label, replace=True)
    else:
        unprivileged_neg_sample = unprivileged_neg_indx
        privileged_neg_sample = privileged_neg_indx

    samples = (unprivileged_pos_sample, privileged_pos_sample, unprivileged_neg_sample, privileged_neg_sample)
    data_r = np.concatenate([data[s] for s in samples], axis=0)
    protected_r = np.concatenate([protected[s] for s in samples], axis=0)
    label_r = np.concatenate([label[s] for s in samples], axis=0)
    return data_r, label_r, protected_r, samples


def unbiased_labels(all_segment_labels, biased_segment_labels):
    """The labels not flagged biased, in their own order, each once."""
    biased, seen, out = set(biased_segment_labels), set(), []
    for label in all_segment_labels:
        if label not in biased and label not in seen:
            seen.add(label)
            out.append(label)
    return out


def resample_segments(x_train, y_train, protected_train, masks, bias_params, ratio, random_seed):
    """The training part of a repaired data set: every (label, mask) pair resampled in order.

    Returns the three stacked arrays and the map from label to the four samples.
    """
    xs, ys, ps, indx = [], [], [], {}
    for label, mask in masks:
        x, y, p, samples = resample_group(
            x_train[mask], y_train[mask], protected_train[mask], bias_params.positive_outcome_label,
            bias_params.negative_outcome_label, bias_params.privileged, bias_params.unprivileged, ratio,
            random_seed)
        xs.append(x)
        ys.append(y)
        ps.append(p)
        indx[label] = samples
    return np.concatenate(xs), np.concatenate(ys), np.concatenate(ps), indx

"""Build src/sample_data/adult.csv from the raw UCI Adult files (adult.data, adult.test).

Usage: python scripts/build_adult_csv.py RAW_DIR OUT_CSV

The raw files have no header, a blank after every comma, and the test file has a
leading comment line and labels that end in a full stop; all three are normalised.
"""
import csv
import sys
from pathlib import Path

COLUMNS = [
    "age", "workclass", "fnlwgt", "education", "education-num", "marital-status",
    "occupation", "relationship", "race", "sex", "capital-gain", "capital-loss",
    "hours-per-week", "native-country", "income",
]


def rows(path):
    with open(path, newline="") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("|"):
                continue
            values = [v.strip() for v in line.split(",")]
            if len(values) != len(COLUMNS):
                raise ValueError(f"{path}: unexpected row {line!r}")
            values[-1] = values[-1].rstrip(".")
            yield values


def main(raw_dir, out_csv):
    raw = Path(raw_dir)
    with open(out_csv, "w", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(COLUMNS)
        for name in ("adult.data", "adult.test"):
            writer.writerows(rows(raw / name))


if __name__ == "__main__":
    main(*sys.argv[1:3])

"""Print, one a line for `pip install -r`, what building and testing in a working tree needs:

    python scripts/dev_requirements.py | pip install -r /dev/stdin

the build requirements of pyproject.toml (pybind11 within its tested range), CMake at the
version the build asks for, Ninja, the runtime dependencies and the test extra. `pip install .`
builds in an isolated environment of its own and leaves none of the build requirements behind,
so a development build needs them installed first.
"""

import pathlib
import tomllib


def requirements():
    with open(pathlib.Path(__file__).parents[1] / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)
    cmake = project["tool"]["scikit-build"]["cmake"]["version"]
    return (project["build-system"]["requires"] + [f"cmake{cmake}", "ninja"] + project["project"]["dependencies"]
            + project["project"]["optional-dependencies"]["test"])


if __name__ == "__main__":
    print("\n".join(requirements()))

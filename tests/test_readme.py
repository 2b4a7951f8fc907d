"""The README's example of the main road runs, and prints what the README shows."""
import contextlib
import io
import pathlib
import re
import warnings

from conftest import warnings_shown

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def example_and_output():
    """The first Python block of the README's main-road section and the text block it shows."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("\n## The main road\n"):]
    section = section[:section.index("\n## ", 1)]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    shown = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    return code, shown


def test_the_main_road_example_prints_what_the_readme_shows_and_warns_of_nothing(db):
    code, shown = example_and_output()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exec(compile(code, str(README), "exec"), {"__name__": "__main__"})
    assert printed.getvalue() == shown
    assert warnings_shown(caught) == []

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, *args, cwd=None, input=None, env=None, check=True):
    """Run `code` in a fresh interpreter and return the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)] if code is not None else [sys.executable, *args],
        cwd=cwd, input=input, env=full_env, capture_output=True, text=True, timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture
def bus(monkeypatch):
    """An empty handler registry for the test; handlers registered on it go with it."""
    from zorv_core.db import events

    handlers = {}
    monkeypatch.setattr(events, "EVENT_HANDLERS", handlers)
    return handlers


class RecordingProject:
    """A stand-in for a project: an id, and an update_kpis that records each call."""

    def __init__(self, id=7):
        self.id = id
        self.kpi_updates = []

    def update_kpis(self, **kwargs):
        self.kpi_updates.append(kwargs)


@pytest.fixture
def project():
    return RecordingProject()

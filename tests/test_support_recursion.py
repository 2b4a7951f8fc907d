"""Library code that Python code enters again before it returns ends a deep recursion with
RecursionError, as Python code does, also in a thread with a small stack, where it used to
overflow the stack and crash the process."""
import pytest

# Runs `work()` in a thread with a 512 KiB stack and prints what it returned or raised.
IN_A_SMALL_THREAD = """
import threading
{setup}
outcome = []
def run():
    try:
        outcome.append(work())
    except RecursionError:
        outcome.append("RecursionError")
threading.stack_size(512 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome[0])
"""

HANDLER_ANNOUNCING_ITS_OWN_EVENT = """
from zorv_core.db.events import handle_event, register_handler

def again(depth):
    handle_event("again", depth + 1)

def work():
    register_handler("again", again)
    handle_event("again", 0)
"""

# A run ends a failing phase as FAILED and goes on: the deepest phase that started fails with
# the RecursionError, every pipeline around it completes.
NESTED_PHASES = """
import logging
from zorv_core.pipeline import Pipeline, PipelineState

class Project:
    id = 5

class Errors(logging.Handler):
    seen = []
    def emit(self, record):
        if record.exc_info:
            self.seen.append(record.exc_info[0].__name__)

def work():
    logging.getLogger("zorv_core").setLevel(logging.ERROR)
    logging.getLogger("zorv_core.pipeline").addHandler(Errors())
    pipelines = [Pipeline(name="P0", steps=[], project=Project(), record_to_db=False)]
    for i in range(1, 301):
        pipelines.append(Pipeline(name=f"P{i}", steps=[pipelines[-1]], project=Project(), record_to_db=False))
    pipelines[-1].run()
    states = [p.state for p in pipelines]
    return " ".join([states[-1].name, str(states.count(PipelineState.FAILED)), *set(Errors.seen)])
"""

STEP_HOLDING_DEEP_LISTS = """
import io
from zorv_core.pipeline import Step, _StoredFormPickler

class Holds(Step):
    def __init__(self, held):
        self.held = held
    def execute(self, log, pipeline, **kwargs):
        pass

def work():
    held = []
    for _ in range(100_000):
        held = [held]
    _StoredFormPickler(io.BytesIO()).dump(Holds(held))
"""


@pytest.mark.parametrize("setup, outcome", [
    (HANDLER_ANNOUNCING_ITS_OWN_EVENT, "RecursionError"),
    (NESTED_PHASES, "COMPLETE 1 RecursionError"),
    (STEP_HOLDING_DEEP_LISTS, "RecursionError"),
], ids=["a handler announcing its own event", "300 nested phases", "a step's rows walk 100,000 lists deep"])
def test_deep_reentry_in_a_thread_with_a_small_stack_ends_in_recursion_error(fresh_python, setup, outcome):
    out = fresh_python(IN_A_SMALL_THREAD.format(setup=setup))
    assert out.stdout.strip().splitlines()[-1] == outcome

import pickle

import pytest

from zorv_core.db import events
from zorv_core.db.events import Events, handle_event, register_handler

MEMBERS = [
    ("PIPELINE_CREATED", "pipeline-created"),
    ("PIPELINE_FINISHED", "pipeline-finished"),
    ("PROJECT_CREATED", "project-created"),
    ("PROJECT_UPDATED", "project-updated"),
    ("PROJECT_KPIS_UPDATED", "project-kpis-updated"),
    ("ASSIGN_FINAL", "assign-final-pipeline"),
    ("DB_RECORD_CREATED", "db-record-created"),
]


def recorder(calls, label):
    return lambda *args, **kwargs: calls.append((label, args, kwargs))


def test_module_surface():
    assert events.__all__ == ["handle_event", "register_handler", "Events"]
    assert [(member.name, member.value) for member in Events] == MEMBERS
    for name, value in MEMBERS:
        assert Events[name] != value and Events[name] != name
    for function in (handle_event, register_handler):
        assert pickle.loads(pickle.dumps(function)) is function


def test_handlers_run_in_registration_order_with_the_announcers_arguments(bus):
    calls = []
    first, second = recorder(calls, "first"), recorder(calls, "second")
    register_handler(Events.PROJECT_KPIS_UPDATED, first)
    register_handler(Events.PROJECT_KPIS_UPDATED, second)
    register_handler(Events.PROJECT_KPIS_UPDATED, first)
    register_handler(Events.PROJECT_CREATED, second)
    assert handle_event(Events.PROJECT_KPIS_UPDATED, "project", {"kpi": 1}) is None
    assert calls == [(label, ("project", {"kpi": 1}), {}) for label in ("first", "second", "first")]
    calls.clear()
    handle_event(Events.PROJECT_CREATED)
    assert calls == [("second", (), {})]
    assert bus == {Events.PROJECT_KPIS_UPDATED: [first, second, first], Events.PROJECT_CREATED: [second]}


@pytest.mark.parametrize("key", [Events.ASSIGN_FINAL, "pipeline-created", "PIPELINE_CREATED", 42])
def test_an_event_without_handlers_does_nothing_and_adds_no_key(bus, key):
    calls = []
    register_handler(Events.PIPELINE_CREATED, recorder(calls, "member"))
    handle_event(key, "x")
    assert calls == [] and list(bus) == [Events.PIPELINE_CREATED]


def test_text_keys_reach_only_handlers_registered_under_that_text(bus):
    calls = []
    register_handler(Events.PIPELINE_CREATED, recorder(calls, "member"))
    register_handler("pipeline-created", recorder(calls, "text"))
    handle_event("pipeline-created", 1)
    assert calls == [("text", (1,), {})]


def test_a_handlers_error_stops_the_announcement_and_reaches_the_announcer(bus):
    calls = []
    error = LookupError("handler failed")

    def failing(*args):
        calls.append(("failing", args, {}))
        raise error

    for handler in (recorder(calls, "before"), failing, recorder(calls, "after")):
        register_handler(Events.PIPELINE_FINISHED, handler)
    with pytest.raises(LookupError) as raised:
        handle_event(Events.PIPELINE_FINISHED, "p")
    assert raised.value is error
    assert [label for label, _, _ in calls] == ["before", "failing"]


def test_a_handler_that_cannot_take_the_arguments_fails_when_reached(bus):
    register_handler(Events.PROJECT_UPDATED, "not callable")
    with pytest.raises(TypeError):
        handle_event(Events.PROJECT_UPDATED, "project")


def test_nested_announcements_finish_before_the_outer_handler_goes_on(bus):
    calls = []

    def store_handler(pipeline):
        calls.append(("store", pipeline))
        handle_event(Events.DB_RECORD_CREATED, f"record of {pipeline}")
        calls.append(("stored", pipeline))

    register_handler(Events.PIPELINE_CREATED, store_handler)
    register_handler(Events.DB_RECORD_CREATED, lambda record: calls.append(("push", record)))
    register_handler(Events.DB_RECORD_CREATED, lambda record: calls.append(("push again", record)))
    handle_event(Events.PIPELINE_CREATED, "p")
    assert calls == [("store", "p"), ("push", "record of p"), ("push again", "record of p"), ("stored", "p")]


"""The class builder of the support toolkit, through the private hook zorv_core._testing."""
import abc

import pytest

from zorv_core._testing import build_class


class Column:
    """A namespace entry that, like an ORM column, learns its owner and name at class creation."""

    def __set_name__(self, owner, name):
        self.owner, self.name = owner, name


def test_the_metaclass_sees_the_whole_namespace_when_the_class_is_made():
    seen = {}

    class Declarative(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            seen["prepared"] = True
            return {}

        def __new__(mcls, name, bases, namespace, **kwargs):
            # What a declarative base reads while it makes the class.
            seen.update(
                table=namespace.get("__tablename__"), column=namespace.get("id"), keys=list(namespace),
                qualname=namespace["__qualname__"], module=namespace["__module__"],
            )
            return super().__new__(mcls, name, bases, namespace)

    column = Column()
    cls = build_class("Record", metaclass=Declarative, entries={"__tablename__": "records", "id": column})
    assert type(cls) is Declarative and seen["prepared"]
    assert seen["table"] == "records" and seen["column"] is column
    assert {"__tablename__", "id", "twice", "todo", "__doc__"} <= set(seen["keys"])
    assert (seen["module"], seen["qualname"]) == ("zorv_core._testing", "Record")
    assert column.owner is cls and column.name == "id"
    assert cls().twice(21) == 42


def test_abstract_methods_are_counted_without_a_finishing_call():
    cls = build_class("Shape", metaclass=abc.ABCMeta, entries={})
    assert cls.__abstractmethods__ == frozenset({"todo"})
    with pytest.raises(TypeError, match="abstract"):
        cls()

    class Square(cls):
        def todo(self):
            return "square, then " + super().todo()

    assert Square().todo() == "square, then the base's own body" and Square().twice(2) == 4


def test_the_metaclass_follows_the_bases_when_none_is_given():
    base = build_class("Base", metaclass=abc.ABCMeta, entries={})
    derived = build_class("Derived", base=base, entries={"__slots__": ()})
    assert type(derived) is abc.ABCMeta and issubclass(derived, base)
    assert derived.__abstractmethods__ == frozenset({"todo"}) and derived.__slots__ == ()


def test_methods_carry_their_classs_qualified_name_nested_classes_too():
    cls = build_class("Shape", metaclass=abc.ABCMeta, entries={})
    assert (cls.twice.__qualname__, cls.todo.__qualname__) == ("Shape.twice", "Shape.todo")
    assert cls.twice.__module__ == "zorv_core._testing" and cls.todo.__isabstractmethod__
    # A class defined inside another one (its qualified name says so) names its methods the same way.
    cls.__qualname__ = "Outer.Shape"
    assert cls.twice.__qualname__ == "Outer.Shape.twice"
    with pytest.raises(TypeError) as raised:
        cls.twice()
    assert str(raised.value) == "Outer.Shape.twice() missing 2 required positional arguments: 'self' and 'value'"

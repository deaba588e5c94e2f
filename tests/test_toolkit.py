"""The native class toolkit, through its probe module."""
import pickle
import sys

import pytest

from kestrava import _kv_probe as probe


def test_abstract_methods_and_inheritance():
    with pytest.raises(TypeError, match="abstract"):
        probe.Base()

    class Incomplete(probe.Base):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Incomplete()

    class Done(probe.Base):
        def run(self):
            return "py " + super().run()

    assert Done().describe() == "Done:py base-run"
    assert probe.Concrete(1).describe() == "Concrete:concrete-run"


def test_class_members():
    c = probe.Concrete(5)
    assert type(probe.Base).__name__ == "ABCMeta"
    assert (probe.Base.__module__, probe.Base.__qualname__) == ("kestrava._kv_probe", "Base")
    assert probe.Base.__doc__ == "Abstract probe base."
    assert c._Base__secret() == "secret" and c.call_secret() == "secret"
    assert not hasattr(c, "__secret")
    assert probe.Concrete.make().value is None
    assert probe.Base.twice(4) == 8
    assert c.LEVEL == 3
    c.flag = 7
    assert c.flag == 7 and c.__dict__ == {"value": 5, "_flag": 7}


def test_instances_pickle():
    c = probe.Concrete([1, 2])
    back = pickle.loads(pickle.dumps(c))
    assert type(back) is probe.Concrete and back.value == [1, 2]


class _Derived(dict):
    pass


@pytest.mark.parametrize(
    "fn, value, message",
    [
        (probe.take_map, [], "Argument 'd' has incorrect type (expected dict, got list)"),
        (probe.take_map, _Derived(), "Argument 'd' has incorrect type (expected dict, got _Derived)"),
        (probe.take_list, "x", "Argument 'values' has incorrect type (expected list, got str)"),
        (probe.take_text, 1, "Argument 'name' has incorrect type (expected str, got int)"),
        (probe.result_map, [1], "Expected dict, got list"),
    ],
)
def test_declared_kinds(fn, value, message):
    with pytest.raises(TypeError) as err:
        fn(value)
    assert str(err.value) == message


def test_declared_kinds_accept_none_and_share_defaults():
    assert probe.take_map(None) is None and probe.result_map(None) is None
    assert probe.default_map() is probe.default_map() == {}


def test_handled_exception_is_visible_and_restored():
    kind, value, tb = probe.handled_exc_info(lambda: 1 / 0)
    assert kind is ZeroDivisionError and isinstance(value, ZeroDivisionError) and tb is not None
    assert sys.exc_info() == (None, None, None)


def test_globals_looked_up_at_call_time(monkeypatch):
    class FakeJson:
        @staticmethod
        def dumps(v):
            return "patched"

    assert probe.dumps_global([1]) == "[1]"
    monkeypatch.setattr(probe, "json", FakeJson)
    assert probe.dumps_global([1]) == "patched"


@pytest.mark.parametrize("folders, files, removed, kept", [
    (["f"], {}, True, []),
    (["f"], {"f/part-0": b"kept"}, False, ["f", "f/part-0"]),
    ([], {"f": b"kept"}, False, ["f"]),
    ([], {}, False, []),
], ids=["empty folder", "folder holding a file", "file", "nothing"])
def test_folder_removal_through_a_hadoop_file_system(spark, viewfs_folder, folders, files, removed, kept):
    """The empty-folder removal on a file system that is not read as a local path: only
    an empty folder goes, a folder holding a file and the file stay, and it says which."""
    root, local = viewfs_folder
    for name in folders:
        (local / name).mkdir()
    for name, content in files.items():
        (local / name).write_bytes(content)
    sc, target = spark.sparkContext, f"{root}/f"
    assert probe.spark_local_file(sc, target) is None  # the Hadoop branch, not one rmdir
    assert probe.remove_spark_folder_if_empty(sc, target) is removed
    assert sorted(p.relative_to(local).as_posix() for p in local.rglob("*")) == kept
    assert {name: (local / name).read_bytes() for name in files if name in kept} == files

"""Importing `_keldarium_native`: its initialisation and what it exposes."""

import importlib.util

import _keldarium_native as native

STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def public_names(module):
    return sorted(n for n in dir(module) if not (n.startswith("__") and n.endswith("__")))


# The classes and functions of the module body, in the order it adds them.
MODULE_ORDER = [
    "Keldarium", "TenantManager", "Trigger", "check_decay_triggers", "check_consolidation_triggers",
    "check_all_triggers", "consolidate", "find_consolidation_candidates", "_cosine_similarity",
    "_extractive_summary", "_find_clusters",
]


def test_module_attributes_in_body_order():
    assert native.__name__ == "_keldarium_native"
    assert native.__doc__ == ""
    added = [n for n in vars(native) if n not in STANDARD]
    assert added == MODULE_ORDER
    assert public_names(native) == sorted(MODULE_ORDER)


def test_proxy_classes_are_not_module_attributes():
    for name in ("ConnectionProxy", "CursorProxy"):
        assert not hasattr(native, name)


def test_each_load_runs_the_module_body_on_a_new_module():
    # Multi-phase initialisation: loading the file again builds a separate
    # module object instead of handing back the first one.
    spec = importlib.util.spec_from_file_location("_keldarium_native", native.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not native
    assert public_names(again) == public_names(native)

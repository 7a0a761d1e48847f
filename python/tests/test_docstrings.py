"""Every public class, method, property and free function of the module says
what it does: `help()` is enough to find one's way."""

import inspect

import _keldarium_native as native


def public_classes(db):
    cursor = db._conn.execute("SELECT 1")
    return [native.Keldarium, native.TenantManager, native.Trigger, type(db._conn), type(cursor)]


def undocumented(db):
    missing = []
    for cls in public_classes(db):
        if not (cls.__doc__ or "").strip():
            missing.append(cls.__name__)
        for name, member in vars(cls).items():
            if name.startswith("__"):
                continue
            if isinstance(member, staticmethod):
                member = member.__func__
            if not (inspect.getdoc(member) or "").strip():
                missing.append(f"{cls.__name__}.{name}")
    for name, member in vars(native).items():
        if not name.startswith("__") and callable(member) and not (member.__doc__ or "").strip():
            missing.append(name)
    return missing


def test_every_public_member_has_a_docstring():
    db = native.Keldarium(":memory:", 64)
    try:
        assert undocumented(db) == []
    finally:
        db.close()


def test_resolve_conflict_names_its_four_strategies():
    doc = native.Keldarium.resolve_conflict.__doc__
    for strategy in ("keep_a", "keep_b", "keep_both", "merge"):
        assert f'"{strategy}"' in doc

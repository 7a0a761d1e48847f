"""Paths and tenant ids that could name a file other than the one meant are
refused with ValueError before anything is opened or created. A NUL
character would end the name early in the C file functions (so
"bob.db\\0mallory.db" would open bob.db); the module refuses it as Python's
own file functions do."""

import gc
import os
import sqlite3

import pytest

import _keldarium_native as native

NUL = "embedded null byte"


def plant_symlink(tmp_path):
    os.symlink(tmp_path / "elsewhere.db", tmp_path / "tenants" / "acme.db")
    return "acme"


def plant_wal_symlink(tmp_path):
    os.symlink(tmp_path / "elsewhere.db-wal", tmp_path / "tenants" / "beta.db-wal")
    return "beta"


# (what, the call given tmp_path and a manager on tmp_path/tenants, message)
CASES = [
    ("db_path", lambda t, m: native.Keldarium(str(t / "bob.db\0mallory.db"), 64), NUL),
    ("db_path by keyword", lambda t, m: native.Keldarium(db_path=str(t / "x.db\0"), embedding_dim=64), NUL),
    ("with_default", lambda t, m: native.Keldarium.with_default(str(t / "bob.db\0x")), NUL),
    ("model_dir", lambda t, m: native.Keldarium(str(t / "m.db"), 64, model_dir=str(t / "models\0x")), NUL),
    ("base_dir", lambda t, m: native.TenantManager(str(t / "other\0x")), NUL),
    ("tenant id in get", lambda t, m: m.get("bob\0mallory"), NUL),
    ("tenant id in register_tenant", lambda t, m: m.register_tenant("bob\0x"), NUL),
    ("empty tenant id", lambda t, m: m.get(""), "tenant_id must not be empty"),
    ("tenant id too long for its journal file", lambda t, m: m.get("a" * 250), "tenant_id is too long for a file name"),
    ("tenant file is a planted symlink", lambda t, m: m.get(plant_symlink(t)), "symbolic link"),
    ("tenant -wal file is a planted symlink", lambda t, m: m.get(plant_wal_symlink(t)), "symbolic link"),
]


def listing(root):
    return sorted(
        (os.path.relpath(os.path.join(d, n), root), os.path.islink(os.path.join(d, n)))
        for d, dirs, files in os.walk(root)
        for n in dirs + files
    )


@pytest.mark.parametrize("call, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_before_anything_is_created(tmp_path, call, message):
    manager = native.TenantManager(str(tmp_path / "tenants"))
    # Links a case plants are not what the call created: compare the rest.
    before = [entry for entry in listing(tmp_path) if not entry[1]]
    with pytest.raises(ValueError, match=message):
        call(tmp_path, manager)
    assert [entry for entry in listing(tmp_path) if not entry[1]] == before
    assert not (tmp_path / "elsewhere.db").exists() and not (tmp_path / "elsewhere.db-wal").exists()


def test_longest_tenant_id_that_fits_opens(tmp_path):
    manager = native.TenantManager(str(tmp_path), 8)
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    longest = "a" * (limit - len(".db-journal"))
    db = manager.get(longest)
    db.record("fits", embedding=[0.0] * 8)
    db.close()
    assert manager.discovered_tenants() == [longest]
    with pytest.raises(ValueError):
        manager.get(longest + "a")
    assert manager.discovered_tenants() == [longest]


# A base directory whose name begins "file:" would be read by SQLite as a URI:
# "%2F" in an id would be a separator and "?" would start options, and every
# tenant file would lie outside the directory the manager made.
@pytest.mark.parametrize("tenant_id", ["acme", "..%2Fescaped", "x?mode=memory", "y#z"])
def test_tenant_ids_name_files_inside_a_base_dir_that_looks_like_a_uri(tmp_path, monkeypatch, tenant_id):
    monkeypatch.chdir(tmp_path)
    manager = native.TenantManager("file:tenants", 8)
    db = manager.get(tenant_id)
    db.record("kept in its own file", embedding=[1.0] + [0.0] * 7)
    db.close()
    assert listing(tmp_path) == [("file:tenants", False), (os.path.join("file:tenants", tenant_id + ".db"), False)]
    assert manager.discovered_tenants() == [tenant_id]
    again = manager.get(tenant_id)
    assert [m["text"] for m in again.list_records()["records"]] == ["kept in its own file"]
    again.close()


# A path that names something other than a database is refused with SQLite's
# own reason, and what is there is left as it was (no log or shared-memory
# file beside it). The reason once read "full-text search is not available",
# which sent the user looking at their SQLite instead of at the path.
NOT_A_DATABASE = [
    ("random bytes", lambda p: p.write_bytes(bytes(range(256)) * 32), "file is not a database"),
    ("a text file", lambda p: p.write_text("meeting notes, not a store\n" * 10), "file is not a database"),
    ("a folder", lambda p: p.mkdir(), "unable to open database file"),
]


@pytest.mark.parametrize("make, reason", [c[1:] for c in NOT_A_DATABASE], ids=[c[0] for c in NOT_A_DATABASE])
def test_a_path_that_is_no_database_is_refused_with_the_reason(tmp_path, make, reason):
    target = tmp_path / "notes.db"
    make(target)
    before = listing(tmp_path), target.read_bytes() if target.is_file() else None
    with pytest.raises(RuntimeError, match=f"^database error: {reason}$"):
        native.Keldarium(str(target), 64)
    assert (listing(tmp_path), target.read_bytes() if target.is_file() else None) == before


def foreign(*statements):
    def make(path):
        c = sqlite3.connect(path)
        for sql in statements:
            c.execute(sql)
        c.commit()
        c.close()
    return make


def own_store_in_rollback_mode(key=None):
    def make(path):
        db = native.Keldarium(str(path), 8, encryption_key=key)
        db.record("the kettle is on the left shelf", embedding=[1.0] + [0.0] * 7)
        db.close()
        del db
        gc.collect()
        c = sqlite3.connect(path)
        assert c.execute("PRAGMA journal_mode=DELETE").fetchone() == ("delete",)
        c.close()
    return make


KEY = bytes(range(32))

# A database of SQLite's own that open refuses is left byte for byte as it
# was, its journal mode included: no log or shared-memory file beside it, and
# still kept with a rollback journal. (case, how it is made, the open's
# arguments after the path, the refusal)
REFUSED_DATABASES = [
    ("a meta table of other columns", foreign("CREATE TABLE meta(a, b, c)", "INSERT INTO meta VALUES (1, 2, 3)"),
     dict(embedding_dim=8), "database error: no such column: value"),
    ("a meta table whose version is no number",
     foreign("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT)", "INSERT INTO meta VALUES ('schema_version', 'v2')"),
     dict(embedding_dim=8),
     'database error: stored schema_version "v2" is not a decimal number; the file was left unchanged'),
    ("a memories table of other columns", foreign("CREATE TABLE memories(x)", "INSERT INTO memories VALUES (1)"),
     dict(embedding_dim=8), "database error: no such column: embedding_generation"),
    ("a view named meta", foreign("CREATE TABLE t(x)", "CREATE VIEW meta AS SELECT 1 AS key, 2 AS value"),
     dict(embedding_dim=8), "database error: cannot modify meta because it is a view"),
    ("a store opened with another dimension", own_store_in_rollback_mode(), dict(embedding_dim=16),
     "invalid input: embedding_dim 16 does not match this database, whose stored vectors have 8 dimensions; "
     "open it with embedding_dim=8"),
    ("an encrypted store opened without its key", own_store_in_rollback_mode(KEY), dict(embedding_dim=8),
     "encryption error: database is encrypted but no master_key provided"),
    ("an encrypted store opened with another key", own_store_in_rollback_mode(KEY),
     dict(embedding_dim=8, encryption_key=bytes(32)), None),
]


@pytest.mark.parametrize("make, args, reason", [c[1:] for c in REFUSED_DATABASES],
                         ids=[c[0] for c in REFUSED_DATABASES])
def test_a_refused_database_is_left_as_it_was(tmp_path, make, args, reason):
    target = tmp_path / "theirs.db"
    make(target)
    before = listing(tmp_path), target.read_bytes()
    with pytest.raises(RuntimeError) as refused:
        native.Keldarium(str(target), **args)
    if reason is not None:
        assert str(refused.value) == reason
    assert (listing(tmp_path), target.read_bytes()) == before
    c = sqlite3.connect(target)
    assert c.execute("PRAGMA journal_mode").fetchone() == ("delete",)
    c.close()


def test_a_database_of_other_tables_becomes_a_store_beside_them(tmp_path):
    target = tmp_path / "theirs.db"
    foreign("CREATE TABLE t(x)", "INSERT INTO t VALUES (42)")(target)
    db = native.Keldarium(str(target), 8)
    db.record("kept beside their table", embedding=[1.0] + [0.0] * 7)
    db.close()
    again = native.Keldarium(str(target), 8)
    assert [m["text"] for m in again.list_records()["records"]] == ["kept beside their table"]
    again.close()
    c = sqlite3.connect(target)
    assert c.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert c.execute("SELECT x FROM t").fetchall() == [(42,)]
    c.close()


# A store name with no room beside it, in its directory, for the files SQLite
# makes there: the log and its index ("-wal", "-shm") always, and the journal
# of the first write ("-journal") while the store is new. SQLite used to
# create the store and then fail with "unable to open database file",
# leaving the empty file behind. (case, bytes below the directory's limit,
# whether the store is there already, the companion named, or None: it opens)
LONG_NAMES = [
    ("a new store whose journal fits", len("-journal"), False, None),
    ("a new store whose journal does not fit", len("-journal") - 1, False, "-journal"),
    ("a new store whose log does not fit", len("-wal") - 1, False, "-journal"),
    ("a new store at the limit", 0, False, "-journal"),
    ("a store past the limit", -1, False, "-journal"),
    ("an existing store whose log fits", len("-wal"), True, None),
    ("an existing store whose log does not fit", len("-wal") - 1, True, "-wal"),
]


# The same store named as a path and as the URIs SQLite reads: the check is of
# the file the URI names (authority skipped, query cut, escapes decoded).
STORE_FORMS = {
    "path": str,
    "URI with a query": lambda p: f"file:{p}?cache=private",
    "URI with an authority and escapes": lambda p: "file://" + str(p).replace("s.db", "%73.db"),
}


@pytest.mark.parametrize("form", STORE_FORMS.values(), ids=STORE_FORMS.keys())
@pytest.mark.parametrize("below, existing, companion", [c[1:] for c in LONG_NAMES], ids=[c[0] for c in LONG_NAMES])
def test_a_store_name_leaves_room_for_its_companions(tmp_path, below, existing, companion, form):
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    store = tmp_path / ("s" * (limit - below - len(".db")) + ".db")
    path = form(store)
    if existing:
        db = native.Keldarium(str(tmp_path / "short.db"), 8)
        db.record("kept", embedding=[1.0] + [0.0] * 7)
        db.close()
        os.rename(tmp_path / "short.db", store)
    before = listing(tmp_path)
    if companion is None:
        db = native.Keldarium(str(path), 8)
        db.record("written", embedding=[0.0, 1.0] + [0.0] * 6)
        db.close()
        db = native.Keldarium(str(path), 8)
        assert sorted(m["text"] for m in db.list_records()["records"]) == ["kept", "written"][1 - existing:]
        db.close()
        return
    with pytest.raises(RuntimeError) as refused:
        native.Keldarium(str(path), 8)
    name = limit - below
    assert str(refused.value) == (
        f'invalid input: database file name is {name} bytes long; with its companion "{companion}" it needs '
        f"{name + len(companion)}, more than the {limit} bytes a file name may have there")
    assert listing(tmp_path) == before

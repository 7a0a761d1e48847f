"""`TenantManager`: one database file per tenant directly inside a base
directory, registrations kept in memory, a new engine object per `get`."""

import gc
import inspect
import os

import pytest

import _keldarium_native as native

TenantManager = native.TenantManager
KEY = bytes(range(32))


def test_class_documentation_and_signatures():
    assert TenantManager.__doc__.splitlines() == [
        "Python multi-tenant manager. Creates isolated PyKeldarium instances per tenant.",
        "",
        "Each tenant gets a separate SQLite database file under `base_dir/`.",
        "Optional per-tenant encryption keys provide defense-in-depth.",
        "",
        "Usage:",
        '    mgr = TenantManager("/data/tenants", embedding_dim=384)',
        '    mgr.register_tenant("acme", encryption_key=os.urandom(32))',
        '    db = mgr.get("acme", embedder=my_embedder)',
        "    db.record(...)",
    ]
    assert str(inspect.signature(TenantManager)) == "(base_dir, embedding_dim=384)"
    signatures = {
        "register_tenant": "(self, /, tenant_id, encryption_key=None, embedding_dim=None)",
        "get": "(self, /, tenant_id, embedder=None)",
        "discovered_tenants": "(self, /)",
    }
    for name, signature in signatures.items():
        assert str(inspect.signature(getattr(TenantManager, name))) == signature
    assert TenantManager.get.__doc__.endswith(
        "Get a PyKeldarium instance for a tenant.\n\nEach call creates a new connection to the tenant's DB file.\n"
        "If the tenant has a registered encryption key, the DB is opened encrypted.")
    assert [n for n in vars(TenantManager) if not n.startswith("__")] == list(signatures)


def test_construction_creates_the_directory(tmp_path):
    nested = tmp_path / "a" / "b" / "c"
    TenantManager(str(nested))
    assert nested.is_dir()
    TenantManager(str(nested), 64)  # an existing directory is fine
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError, match="^failed to create tenant base dir: "):
        TenantManager(str(blocker / "sub"))
    with pytest.raises(OverflowError):
        TenantManager(str(nested), -1)
    with pytest.raises(TypeError, match="^argument 'base_dir'"):
        TenantManager(None)


REGISTER_ERRORS = [
    (dict(encryption_key=bytes(16)), ValueError, "encryption_key must be exactly 32 bytes"),
    (dict(encryption_key="k" * 32), TypeError, "argument 'encryption_key'"),
    (dict(embedding_dim=-1), OverflowError, ""),
    (dict(embedding_dim="64"), TypeError, "argument 'embedding_dim'"),
]


@pytest.mark.parametrize("kwargs, error, message", REGISTER_ERRORS, ids=[str(c[0])[:30] for c in REGISTER_ERRORS])
def test_register_tenant_errors(tmp_path, kwargs, error, message):
    mgr = TenantManager(str(tmp_path))
    with pytest.raises(error, match="^" + message):
        mgr.register_tenant("t", **kwargs)
    assert os.listdir(tmp_path) == []


def test_registrations_choose_dimension_and_key(tmp_path):
    mgr = TenantManager(str(tmp_path), embedding_dim=8)
    assert mgr.register_tenant("acme", embedding_dim=64) is None
    db = mgr.get("acme")
    assert db.has_embedder() and not db.is_encrypted  # dimension 64 brings the built-in embedder
    db.close()
    mgr.register_tenant("beta", embedding_dim=64)
    mgr.register_tenant("beta", bytearray(KEY))  # a new registration replaces the old one whole
    db = mgr.get("beta")
    assert db.is_encrypted and not db.has_embedder()
    db.close()
    mgr.register_tenant("gamma", list(KEY))
    mgr.register_tenant("beta")
    with pytest.raises(RuntimeError):
        mgr.get("beta")  # the file is encrypted, the tenant has no key any more


def test_get_opens_a_new_engine_each_time(tmp_path):
    class Host:
        def encode(self, text):
            return [1.0] * 8

    mgr = TenantManager(str(tmp_path), 8)
    first = mgr.get("t1", embedder=Host())
    second = mgr.get("t1")
    assert type(first) is native.Keldarium and first is not second
    assert first.has_embedder() and not second.has_embedder()
    rid = first.record("hello")
    assert second.get(rid)["text"] == "hello"
    assert (tmp_path / "t1.db").exists()
    first.close()
    second.close()


@pytest.mark.parametrize("tenant_id", ["../x", "a/b", "/tmp/x", "a\0x", "x.db", "x.db.db", ".db", "", "t" * 250])
def test_get_and_register_refuse_ids_that_name_another_file(tmp_path, tenant_id):
    base = tmp_path / "base"
    mgr = TenantManager(str(base))
    with pytest.raises(ValueError):
        mgr.get(tenant_id)
    # A registration of an id that `get` refuses could never be used.
    for kwargs in ({}, dict(encryption_key=KEY, embedding_dim=8)):
        with pytest.raises(ValueError) as refused:
            mgr.register_tenant(tenant_id, **kwargs)
        with pytest.raises(ValueError) as opened:
            mgr.get(tenant_id)
        assert str(refused.value) == str(opened.value)
    assert os.listdir(base) == [] and sorted(os.listdir(tmp_path)) == ["base"]


def test_empty_base_dir_is_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mgr = TenantManager("")
    db = mgr.get("here")
    db.close()
    assert (tmp_path / "here.db").exists()
    assert "here" in mgr.discovered_tenants()


def test_discovered_tenants(tmp_path):
    mgr = TenantManager(str(tmp_path))
    assert mgr.discovered_tenants() == []
    mgr.register_tenant("registered-only")
    for name in ("b.db", "a.db", "a.db-wal", "a.db-shm", "notes.txt", ".db"):
        (tmp_path / name).write_text("")
    (tmp_path / "x.db.db").mkdir()
    os.close(os.open(os.path.join(bytes(tmp_path), b"\xff.db"), os.O_CREAT))
    assert mgr.discovered_tenants() == ["", "a", "b", "x", "\ufffd"]


def test_engines_outlive_their_manager(tmp_path):
    mgr = TenantManager(str(tmp_path), 8)
    db = mgr.get("t")
    del mgr
    gc.collect()
    assert db.stats()["active_memories"] == 0
    db.close()

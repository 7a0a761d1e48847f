// The Python class `TenantManager`: one database file per tenant directly
// inside a base directory, and a new `Keldarium` object per `get`. A host
// registers the tenants that need an encryption key or a dimension of their
// own; registrations live in the manager object only and are never written
// anywhere. Every object `get` hands out is an independent engine with its
// own connections, caches, indexes and background threads, and the manager
// keeps no reference to it.
//
// A tenant id becomes a file name, so `get` (and `register_tenant`, whose
// registration could never be used) refuses ids that would not name
// exactly the file `<id>.db` directly inside the base directory: an empty id
// (the file ".db" is no tenant's), a path separator (the file would lie
// elsewhere), a NUL (the argument parser refuses it: the path would stop
// there, so two ids would share one file), an id that itself ends in ".db"
// (the listing strips every ".db", so "x.db" would be listed as "x" while
// `get("x")` opened another file), and an id too long for the database's
// companion files ("<id>.db-journal", "<id>.db-wal", "<id>.db-shm") to be
// made: the main file would be created and left behind before opening failed. A tenant file (or
// a companion) that is a symbolic link is refused too, since it may lead
// outside the base directory or into another tenant's file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "py_engine/mod.hpp"
#include "py_module.hpp"
#include "py_records.hpp"

namespace keldarium::python {

using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

constexpr std::string_view kTenantSuffix = ".db";

struct TenantConfig {
  std::optional<uint64_t> embedding_dim;
  std::optional<Key> encryption_key;
};

struct TenantFields {
  std::string base_dir;
  uint64_t embedding_dim = 384;
  std::map<std::string, TenantConfig> configs;
};

struct PyTenantManager {
  PyObject_HEAD
  TenantFields fields;
  AccessState access;
};

PyTenantManager* manager_object(PyObject* self) { return reinterpret_cast<PyTenantManager*>(self); }

bool ends_with_suffix(std::string_view name) {
  return name.size() >= kTenantSuffix.size() && name.substr(name.size() - kTenantSuffix.size()) == kTenantSuffix;
}

// The longest companion name SQLite makes beside a database file: the
// rollback journal of the first write, before the file turns to WAL mode.
constexpr std::string_view kLongestCompanion = "-journal";

// The longest file name the base directory takes, in bytes.
std::size_t name_max_of(const std::string& base_dir) {
  errno = 0;
  const long limit = ::pathconf(base_dir.empty() ? "." : base_dir.c_str(), _PC_NAME_MAX);
  // No limit known (or the directory not there yet): the common one.
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// Why the id cannot name a tenant file, or null when it can. The NUL
// character never reaches here: the argument parser refuses it.
const char* refused_tenant_id(std::string_view id, const std::string& base_dir) {
  if (id.empty()) return "tenant_id must not be empty";
  if (id.find('/') != std::string_view::npos) return "tenant_id must not contain a path separator";
#ifdef _WIN32
  if (id.find('\\') != std::string_view::npos) return "tenant_id must not contain a path separator";
#endif
  if (ends_with_suffix(id)) return "tenant_id must not end with \".db\"";
  if (id.size() + kTenantSuffix.size() + kLongestCompanion.size() > name_max_of(base_dir)) {
    return "tenant_id is too long for a file name";
  }
  return nullptr;
}

// Refuses a tenant file, or a companion file of it, that is a symbolic link:
// the engine would follow it to wherever it points. Returns false with
// ValueError set.
bool tenant_files_are_plain(const std::string& path) {
  for (const char* companion : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = path + companion;
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      PyErr_SetString(PyExc_ValueError, "tenant file is a symbolic link and may lead outside the base directory");
      return false;
    }
  }
  return true;
}

std::string tenant_path(const std::string& base_dir, const std::string& id) {
  // An empty base directory is the current one: "./x.db", never "/x.db".
  if (base_dir.empty()) return "./" + id + std::string(kTenantSuffix);
  std::string path = base_dir;
  if (path.back() != '/') path += '/';
  // The engine takes a path that begins "file:" as a URI, whose "%2F" is a
  // separator and whose "?" starts options: the tenant id would choose the
  // file after all, and the base directory made above would not be the one
  // opened. "./" keeps the same file a plain name.
  if (path.starts_with("file:")) path.insert(0, "./");
  return path + id + std::string(kTenantSuffix);
}

void raise_os_error(const char* prefix, const std::error_code& ec) {
  const std::string message = prefix + ec.message();
  PyErr_SetString(PyExc_OSError, message.c_str());
}

// ---- constructor ---------------------------------------------------------------------------

constexpr ParamSpec kNewParams[] = {
    param("base_dir", ArgKind::Path),
    param("embedding_dim", ArgKind::U64).defaults_to("384"),
};
constexpr MethodSpec kNewSpec{
    "TenantManager", Receiver::Type, kNewParams,
    "Python multi-tenant manager. Creates isolated PyKeldarium instances per tenant.\n"
    "\n"
    "Each tenant gets a separate SQLite database file under `base_dir/`.\n"
    "Optional per-tenant encryption keys provide defense-in-depth.\n"
    "\n"
    "Usage:\n"
    "    mgr = TenantManager(\"/data/tenants\", embedding_dim=384)\n"
    "    mgr.register_tenant(\"acme\", encryption_key=os.urandom(32))\n"
    "    db = mgr.get(\"acme\", embedder=my_embedder)\n"
    "    db.record(...)"};

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  TenantFields fields;
  if (!pylayer::parse_tuple_args(kNewSpec, args, kwargs, fields.base_dir, fields.embedding_dim)) return nullptr;
  if (!fields.base_dir.empty()) {
    // New directories get 0o777 less the process's file-creation mask.
    std::error_code ec;
    std::filesystem::create_directories(fields.base_dir, ec);
    if (ec) {
      raise_os_error("failed to create tenant base dir: ", ec);
      return nullptr;
    }
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&manager_object(self)->fields) TenantFields(std::move(fields));
  new (&manager_object(self)->access) AccessState();
  return self;
}

void manager_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  manager_object(self)->fields.~TenantFields();
  manager_object(self)->access.~AccessState();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- methods -------------------------------------------------------------------------------

constexpr ParamSpec kRegisterParams[] = {
    param("tenant_id", ArgKind::Path),
    param("encryption_key", ArgKind::Bytes).optional(),
    param("embedding_dim", ArgKind::U64).optional(),
};
constexpr MethodSpec kRegisterSpec{"register_tenant", Receiver::Self, kRegisterParams,
                                   "Register a tenant with optional encryption key and embedding dimension."};

PyObject* register_tenant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyTenantManager* obj = manager_object(self);
  Access access = Access::exclusive(obj->access);
  if (!access) return nullptr;
  std::string tenant_id;
  std::optional<std::vector<uint8_t>> encryption_key;
  std::optional<uint64_t> embedding_dim;
  if (!pylayer::parse_args(kRegisterSpec, args, nargs, kwnames, tenant_id, encryption_key, embedding_dim)) {
    return nullptr;
  }
  // An id that `get` would refuse could never be opened: registering it
  // would only hide the mistake until then.
  if (const char* refused = refused_tenant_id(tenant_id, obj->fields.base_dir)) {
    PyErr_SetString(PyExc_ValueError, refused);
    return nullptr;
  }
  TenantConfig config;
  config.embedding_dim = embedding_dim;
  if (!read_encryption_key(encryption_key, config.encryption_key)) return nullptr;
  // A new registration replaces the earlier one as a whole.
  obj->fields.configs[tenant_id] = std::move(config);
  Py_RETURN_NONE;
}

constexpr ParamSpec kGetParams[] = {
    param("tenant_id", ArgKind::Path),
    param("embedder", ArgKind::Object).optional(),
};
constexpr MethodSpec kGetSpec{"get", Receiver::Self, kGetParams,
                              "Get a PyKeldarium instance for a tenant.\n"
                              "\n"
                              "Each call creates a new connection to the tenant's DB file.\n"
                              "If the tenant has a registered encryption key, the DB is opened encrypted."};

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyTenantManager* obj = manager_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string tenant_id;
  PyObject* embedder = nullptr;
  if (!pylayer::parse_args(kGetSpec, args, nargs, kwnames, tenant_id, embedder)) return nullptr;
  if (const char* refused = refused_tenant_id(tenant_id, obj->fields.base_dir)) {
    PyErr_SetString(PyExc_ValueError, refused);
    return nullptr;
  }
  Ref engine_class = engine_class_of(PyType_GetModule(Py_TYPE(self)));
  if (!engine_class) return nullptr;

  const std::string path = tenant_path(obj->fields.base_dir, tenant_id);
  if (!tenant_files_are_plain(path)) return nullptr;
  uint64_t dim = obj->fields.embedding_dim;
  std::optional<Key> key;
  if (auto found = obj->fields.configs.find(tenant_id); found != obj->fields.configs.end()) {
    dim = found->second.embedding_dim.value_or(dim);
    key = found->second.encryption_key;
  }
  Result<std::unique_ptr<Keldarium>> opened = open_engine(path, dim, key);
  if (!opened.ok()) return map_err(opened.error());
  auto fields = from_engine(std::move(opened).value(), Ref::borrow(embedder));
  if (!fields) return nullptr;
  return new_engine_object(reinterpret_cast<PyTypeObject*>(engine_class.get()), std::move(*fields));
}

constexpr MethodSpec kDiscoveredSpec{"discovered_tenants", Receiver::Self, {},
                                     "List all tenant DB files discovered in the base directory."};

PyObject* discovered_tenants(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyTenantManager* obj = manager_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  if (!pylayer::parse_args(kDiscoveredSpec, args, nargs, kwnames)) return nullptr;
  const std::string& base = obj->fields.base_dir;
  std::error_code ec;
  std::filesystem::directory_iterator it(base.empty() ? std::string(".") : base, ec);
  if (ec) {
    raise_os_error("failed to read tenant dir: ", ec);
    return nullptr;
  }
  std::vector<std::string> ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string raw = it->path().filename().string();
    // Names that are not UTF-8 are read with U+FFFD in place of bad bytes.
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
    if (!decoded) return nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(decoded.get(), &size);
    if (utf8 == nullptr) return nullptr;
    std::string_view name(utf8, static_cast<size_t>(size));
    if (!ends_with_suffix(name)) continue;
    while (ends_with_suffix(name)) name.remove_suffix(kTenantSuffix.size());
    ids.emplace_back(name);
  }
  if (ec) {
    raise_os_error("failed to read dir entry: ", ec);
    return nullptr;
  }
  std::sort(ids.begin(), ids.end());
  return new_str_list(ids);
}

}  // namespace

int add_tenant_manager_class(PyObject* module) {
  static pylayer::MethodTable methods{
      MethodEntry{&kRegisterSpec, register_tenant},
      MethodEntry{&kGetSpec, get},
      MethodEntry{&kDiscoveredSpec, discovered_tenants},
  };
  PyMethodDef* defs = methods.defs();
  if (defs == nullptr) return -1;
  static const std::string doc = pylayer::method_doc(kNewSpec);
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(manager_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(manager_dealloc)},
      {Py_tp_methods, defs},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "_keldarium_native.TenantManager",
      static_cast<int>(sizeof(PyTenantManager)),
      0,
      Py_TPFLAGS_DEFAULT,
      slots,
  };
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(add_heap_type(module, &spec)));
  return type ? 0 : -1;
}

}  // namespace keldarium::python

// Raw SQL for the host on the engine's writer connection, past the engine:
// nothing run here reaches the operation log or the engine's in-memory state
// (scoring cache, indexes, sessions), which see such changes only after a
// rebuild. `ConnectionProxy` keeps its engine alive, also after close() of
// the object it came from. `CursorProxy` is the complete, immutable result
// of one `execute`.
//
// Each call converts its parameters before it takes the writer lock, and the
// rows are read into plain C++ values under the lock and only turned into
// Python objects after it is released: creating objects may run the
// collector and with it host finalizers, and a finalizer that reached the
// engine would otherwise wait forever on a lock its own thread holds.
#include "py_proxy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/unicode.hpp"
#include "pylayer/args.hpp"
#include "pylayer/ref.hpp"
#include "pylayer/registry.hpp"
#include "py_engine/mod.hpp"
#include "py_types.hpp"

namespace keldarium::python {

using pylayer::ArgKind;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

// ---- values ----------------------------------------------------------------------

struct SqlNull {};
struct SqlBlob {
  std::vector<uint8_t> bytes;
};
struct SqlText {
  std::string text;
};
using SqlValue = std::variant<SqlNull, int64_t, double, SqlText, SqlBlob>;

// One host parameter as an SQL value; the first case that applies wins.
std::optional<SqlValue> py_to_sql_value(PyObject* value) {
  if (value == Py_None) return SqlValue(SqlNull{});
  if (PyLong_Check(value) || PyIndex_Check(value)) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return SqlValue(static_cast<int64_t>(n));
    }
    PyErr_Clear();
  }
  {
    const double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) return SqlValue(d);
    PyErr_Clear();
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text != nullptr) return SqlValue(SqlText{std::string(text, static_cast<std::size_t>(size))});
    PyErr_Clear();
  }
  if (pylayer::is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    return SqlValue(static_cast<int64_t>(truth != 0 ? 1 : 0));
  }
  PyErr_Format(PyExc_RuntimeError, "Unsupported SQL parameter type: %s", type_name_of(value).c_str());
  return std::nullopt;
}

SqlValue read_column(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      return SqlText{std::string(text != nullptr ? text : "", static_cast<std::size_t>(size))};
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      return SqlBlob{data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>()};
    }
    default:
      return SqlNull{};
  }
}

PyObject* sql_value_to_py(const SqlValue& value) {
  if (std::holds_alternative<SqlNull>(value)) Py_RETURN_NONE;
  if (const auto* n = std::get_if<int64_t>(&value)) return PyLong_FromLongLong(*n);
  if (const auto* d = std::get_if<double>(&value)) return PyFloat_FromDouble(*d);
  if (const auto* t = std::get_if<SqlText>(&value)) {
    // Not valid UTF-8: UnicodeDecodeError, raised after the lock is gone.
    return PyUnicode_DecodeUTF8(t->text.data(), static_cast<Py_ssize_t>(t->text.size()), nullptr);
  }
  const auto& b = std::get<SqlBlob>(value);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.bytes.data()),
                                   static_cast<Py_ssize_t>(b.bytes.size()));
}

// ---- statements ------------------------------------------------------------------

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A failed prepare: SQLite's message, with the SQL and the error position
// when SQLite reports its generic error together with one.
std::string prepare_error(sqlite3* db, int rc, std::string_view sql) {
  std::string message = sqlite3_errmsg(db);
  const int offset = sqlite3_error_offset(db);
  if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
    message += " in ";
    message.append(sql);
    message += " at offset ";
    message += std::to_string(offset);
  }
  return message;
}

// Whether the text, past its leading white space and upper-cased, begins
// with SELECT. WITH, VALUES, PRAGMA and EXPLAIN therefore count as commands.
bool is_query(std::string_view sql) {
  std::u32string chars = unicode::decode_utf8(sql);
  std::size_t start = 0;
  while (start < chars.size() && unicode::is_white_space(chars[start])) ++start;
  // Upper-casing never shortens a character, so a short prefix decides.
  constexpr std::size_t kPrefix = 16;
  std::u32string_view head(chars.data() + start, std::min(kPrefix, chars.size() - start));
  const std::string upper = unicode::to_upper(unicode::encode_utf8(head));
  return upper.rfind("SELECT", 0) == 0;
}

struct Outcome {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  uint64_t rowcount = 0;
};

// Runs one statement under the writer lock. An error comes back as its
// message, raised by the caller as RuntimeError once the lock is released.
std::variant<Outcome, std::string> run_statement(Keldarium& engine, std::string_view sql,
                                                 const std::vector<SqlValue>& params) {
  const bool query = is_query(sql);
  ConnGuard guard = engine.conn();
  sqlite3* db = guard->raw();

  Statement stmt;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt.out(), &tail);
  if (rc != SQLITE_OK) return prepare_error(db, rc, sql);
  if (tail != nullptr && tail < sql.data() + sql.size()) {
    // Anything but white space and comments after the first statement is a
    // second statement, whether or not it would prepare.
    Statement next;
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    const int rc_next = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), next.out(), nullptr);
    if (rc_next != SQLITE_OK || next.get() != nullptr) return std::string("Multiple statements provided");
  }

  const int needed = stmt.get() != nullptr ? sqlite3_bind_parameter_count(stmt.get()) : 0;
  const auto given = static_cast<int64_t>(params.size());
  if (given != needed) {
    // Too many: binding fails at the first position past the statement's count.
    const int64_t reported = given < needed ? given : static_cast<int64_t>(needed) + 1;
    return "Wrong number of parameters passed to query. Got " + std::to_string(reported) + ", needed " +
           std::to_string(needed);
  }
  Outcome outcome;
  if (stmt.get() == nullptr) {
    outcome.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
    return outcome;
  }
  for (int i = 0; i < needed; ++i) {
    const SqlValue& v = params[static_cast<std::size_t>(i)];
    if (const auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(stmt.get(), i + 1, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt.get(), i + 1, *d);
    else if (const auto* t = std::get_if<SqlText>(&v))
      rc = sqlite3_bind_text64(stmt.get(), i + 1, t->text.data(), t->text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else rc = sqlite3_bind_null(stmt.get(), i + 1);
    if (rc != SQLITE_OK) return std::string(sqlite3_errmsg(db));
  }

  if (query) {
    const int count = sqlite3_column_count(stmt.get());
    for (int c = 0; c < count; ++c) {
      const char* name = sqlite3_column_name(stmt.get(), c);
      outcome.columns.emplace_back(name != nullptr ? name : "");
    }
    for (;;) {
      rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::string(sqlite3_errmsg(db));
      std::vector<SqlValue>& row = outcome.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(count));
      for (int c = 0; c < count; ++c) row.push_back(read_column(stmt.get(), c));
    }
    return outcome;
  }
  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return std::string("Execute returned results - did you mean to call query?");
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
  outcome.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
  return outcome;
}

// Runs every statement of a script in order, each stepped once.
std::optional<std::string> run_script(Keldarium& engine, std::string_view sql) {
  ConnGuard guard = engine.conn();
  sqlite3* db = guard->raw();
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  while (cursor < end) {
    Statement stmt;
    const char* tail = nullptr;
    const std::string_view rest(cursor, static_cast<std::size_t>(end - cursor));
    const int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), stmt.out(), &tail);
    if (rc != SQLITE_OK) return prepare_error(db, rc, rest);
    if (stmt.get() == nullptr) break;  // only white space and comments remain
    const int step = sqlite3_step(stmt.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
    cursor = tail != nullptr ? tail : end;
  }
  return std::nullopt;
}

// ---- CursorProxy -----------------------------------------------------------------

struct PyCursor {
  PyObject_HEAD
  PyObject* rows;  // list of dicts; the dicts are shared with fetchall() results
  uint64_t rowcount;
};

constexpr MethodSpec kFetchallSpec{"fetchall", Receiver::Self, {}, "All result rows, as a new list of dicts."};

PyObject* fetchall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pylayer::parse_args(kFetchallSpec, args, nargs, kwnames)) return nullptr;
  PyObject* rows = reinterpret_cast<PyCursor*>(self)->rows;
  return PyList_GetSlice(rows, 0, PyList_GET_SIZE(rows));
}

constexpr MethodSpec kFetchoneSpec{"fetchone", Receiver::Self, {},
                                   "The first result row, or None when there is none. The cursor has no read "
                                   "position: every call returns the same row."};

PyObject* fetchone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pylayer::parse_args(kFetchoneSpec, args, nargs, kwnames)) return nullptr;
  PyObject* rows = reinterpret_cast<PyCursor*>(self)->rows;
  if (PyList_GET_SIZE(rows) == 0) Py_RETURN_NONE;
  PyObject* first = PyList_GET_ITEM(rows, 0);
  Py_INCREF(first);
  return first;
}

PyObject* get_rowcount(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PyCursor*>(self)->rowcount);
}

int cursor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyCursor*>(self)->rows);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int cursor_clear(PyObject* self) {
  // Rows stay a list, so the methods never see a null.
  PyCursor* cursor = reinterpret_cast<PyCursor*>(self);
  if (cursor->rows != nullptr && PyList_GET_SIZE(cursor->rows) > 0) {
    PyList_SetSlice(cursor->rows, 0, PyList_GET_SIZE(cursor->rows), nullptr);
  }
  return 0;
}

void cursor_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<PyCursor*>(self)->rows);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef kCursorProperties[] = {
    {"rowcount", get_rowcount, nullptr,
     "Rows changed by the statement (0 for a query), as the connection counted them right after it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The proxy types have no constructor: calling them raises TypeError.
PyTypeObject* make_result_type(PyType_Spec* spec) {
#if PY_VERSION_HEX >= 0x030A0000
  spec->flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  return pylayer::new_heap_type(nullptr, spec);
#else
  PyTypeObject* type = pylayer::new_heap_type(nullptr, spec);
  if (type != nullptr) {
    type->tp_new = nullptr;
    PyType_Modified(type);
  }
  return type;
#endif
}

// Created with the first cursor and kept for the life of the process (one
// type serves every load of the module; it is deliberately never freed, as
// it would outlive the interpreter otherwise).
PyTypeObject* cursor_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static pylayer::MethodTable methods{{&kFetchallSpec, fetchall}, {&kFetchoneSpec, fetchone}};
  PyMethodDef* defs = methods.defs();
  if (defs == nullptr) return nullptr;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
      {Py_tp_methods, defs},
      {Py_tp_getset, kCursorProperties},
      {Py_tp_doc,
       const_cast<char*>("A cursor-like object returned by ConnectionProxy.execute().\nHolds the result rows so "
                         "fetchall()/fetchone() can return them.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_keldarium_native.CursorProxy", static_cast<int>(sizeof(PyCursor)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  type = make_result_type(&spec);
  return type;
}

PyObject* new_cursor(const Outcome& outcome) {
  Ref names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcome.columns.size())));
  if (!names) return nullptr;
  for (std::size_t c = 0; c < outcome.columns.size(); ++c) {
    const std::string& n = outcome.columns[c];
    PyObject* name = PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), "replace");
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(c), name);
  }
  Ref rows = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcome.rows.size())));
  if (!rows) return nullptr;
  for (std::size_t r = 0; r < outcome.rows.size(); ++r) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // A repeated column name keeps the place of its first column and the
    // value of its last.
    for (std::size_t c = 0; c < outcome.rows[r].size(); ++c) {
      Ref value = Ref::steal(sql_value_to_py(outcome.rows[r][c]));
      if (!value) return nullptr;
      if (PyDict_SetItem(dict.get(), PyList_GET_ITEM(names.get(), static_cast<Py_ssize_t>(c)), value.get()) < 0) {
        return nullptr;
      }
    }
    PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), dict.release());
  }
  PyTypeObject* type = cursor_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PyCursor* cursor = reinterpret_cast<PyCursor*>(self);
  cursor->rows = rows.release();
  cursor->rowcount = outcome.rowcount;
  return self;
}

// ---- ConnectionProxy -------------------------------------------------------------

struct PyConnection {
  PyObject_HEAD
  std::shared_ptr<Keldarium> engine;
  // The process the engine was opened in (proxies are only made there).
  pid_t opener;
};

PyConnection* connection_object(PyObject* self) { return reinterpret_cast<PyConnection*>(self); }

// The engine, or null with an exception set in a child forked from the
// process that opened it.
Keldarium* engine_of(PyObject* self) {
  PyConnection* connection = connection_object(self);
  if (opened_elsewhere(connection->opener)) {
    raise_opened_elsewhere();
    return nullptr;
  }
  return connection->engine.get();
}

constexpr ParamSpec kExecuteParams[] = {
    param("sql", ArgKind::Str),
    param("params", ArgKind::Tuple).optional(),
};
constexpr MethodSpec kExecuteSpec{"execute", Receiver::Self, kExecuteParams,
                                  "Run one SQL statement with positional parameters (a tuple) on the engine's "
                                  "connection and return a CursorProxy with its rows. A statement that does not "
                                  "begin with SELECT must not return rows."};

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string sql;
  PyObject* params = nullptr;
  if (!pylayer::parse_args(kExecuteSpec, args, nargs, kwnames, sql, params)) return nullptr;
  std::vector<SqlValue> values;
  if (params != nullptr) {
    // Held: a parameter's own conversion may run host code.
    Ref tuple = Ref::borrow(params);
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple.get());
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto value = py_to_sql_value(PyTuple_GET_ITEM(tuple.get(), i));
      if (!value) return nullptr;
      values.push_back(std::move(*value));
    }
  }
  Keldarium* engine = engine_of(self);
  if (engine == nullptr) return nullptr;
  auto result = run_statement(*engine, sql, values);
  if (const auto* error = std::get_if<std::string>(&result)) {
    PyErr_SetString(PyExc_RuntimeError, error->c_str());
    return nullptr;
  }
  return new_cursor(std::get<Outcome>(result));
}

constexpr ParamSpec kExecuteScriptParams[] = {param("sql", ArgKind::Str)};
constexpr MethodSpec kExecuteScriptSpec{"executescript", Receiver::Self, kExecuteScriptParams,
                                        "Run the statements of an SQL text in order, without parameters and without "
                                        "an added transaction. The first failing statement ends the call; those "
                                        "before it keep their effects."};

PyObject* executescript(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string sql;
  if (!pylayer::parse_args(kExecuteScriptSpec, args, nargs, kwnames, sql)) return nullptr;
  Keldarium* engine = engine_of(self);
  if (engine == nullptr) return nullptr;
  if (auto error = run_script(*engine, sql)) {
    PyErr_SetString(PyExc_RuntimeError, error->c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr MethodSpec kCommitSpec{"commit", Receiver::Self, {},
                                 "Does nothing: every statement commits as it runs unless the SQL itself began a "
                                 "transaction, which only an SQL COMMIT or ROLLBACK ends."};

PyObject* commit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pylayer::parse_args(kCommitSpec, args, nargs, kwnames)) return nullptr;
  Py_RETURN_NONE;
}

// Letting go of the last holder destroys the engine here, on this thread
// (never in a forked child, where the engine is the parent's).
void connection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyConnection* connection = connection_object(self);
  if (opened_elsewhere(connection->opener)) abandon_inherited(std::move(connection->engine), nullptr);
  connection->engine.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* connection_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static pylayer::MethodTable methods{
      {&kExecuteSpec, execute}, {&kExecuteScriptSpec, executescript}, {&kCommitSpec, commit}};
  PyMethodDef* defs = methods.defs();
  if (defs == nullptr) return nullptr;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
      {Py_tp_methods, defs},
      {Py_tp_doc,
       const_cast<char*>("Thin proxy exposing execute() and commit() on the engine's connection, for callers that "
                         "use _conn directly.\nEach call takes the connection lock.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_keldarium_native.ConnectionProxy", static_cast<int>(sizeof(PyConnection)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  type = make_result_type(&spec);
  return type;
}

}  // namespace

PyObject* new_connection_proxy(std::shared_ptr<Keldarium> engine) {
  PyTypeObject* type = connection_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PyConnection* connection = connection_object(self);
  new (&connection->engine) std::shared_ptr<Keldarium>(std::move(engine));
  connection->opener = current_process();
  return self;
}

}  // namespace keldarium::python

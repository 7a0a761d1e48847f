// Strict column reads for rows that map onto typed records: a value whose
// storage class does not fit the field (a NULL where text is required, text
// where a number is) is a database error naming the column, never a silent
// default. Integers widen to floats; nothing else converts.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium::row_read {

inline const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

inline KeldariumError wrong_type(const sql::Stmt& s, int c) {
  const char* name = s.column_name(c);
  return KeldariumError::database(std::string("Invalid column type ") + storage_class_name(s.column_type(c)) +
                                  " at index: " + std::to_string(c) + ", name: " + (name ? name : ""));
}

inline Result<std::string> text(const sql::Stmt& s, int c) {
  if (s.column_type(c) != SQLITE_TEXT) return wrong_type(s, c);
  return s.get_text(c);
}

inline Result<std::optional<std::string>> text_opt(const sql::Stmt& s, int c) {
  // One optional, filled or not, is what every path returns: GCC 12 at -O1
  // took a moved-from empty temporary for an uninitialised string.
  std::optional<std::string> value;
  if (!s.is_null(c)) {
    KD_TRY(std::string v, text(s, c));
    value.emplace(std::move(v));
  }
  return value;
}

inline Result<int64_t> i64(const sql::Stmt& s, int c) {
  if (s.column_type(c) != SQLITE_INTEGER) return wrong_type(s, c);
  return s.get_int(c);
}

inline Result<int32_t> i32(const sql::Stmt& s, int c) {
  KD_TRY(int64_t v, i64(s, c));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return KeldariumError::database("Integer " + std::to_string(v) + " out of range at index " + std::to_string(c));
  }
  return static_cast<int32_t>(v);
}

inline Result<bool> boolean(const sql::Stmt& s, int c) {
  KD_TRY(int64_t v, i64(s, c));
  return v != 0;
}

inline Result<double> f64(const sql::Stmt& s, int c) {
  int t = s.column_type(c);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return wrong_type(s, c);
  return s.get_double(c);
}

inline Result<std::optional<double>> f64_opt(const sql::Stmt& s, int c) {
  if (s.is_null(c)) return std::optional<double>{};
  KD_TRY(double v, f64(s, c));
  return std::optional<double>{v};
}

// Column positions by name, for records read from tables whose column order
// differs between fresh and upgraded files. An unknown name reads column 0
// and is remembered, so the caller reports it once after reading the row.
class ByName {
 public:
  explicit ByName(const sql::Stmt& st) : st_(st) {}
  int operator()(std::string_view name) {
    const int i = st_.column_index(name);
    missing_ = missing_ || i < 0;
    return i < 0 ? 0 : i;
  }
  bool missing() const { return missing_; }

 private:
  const sql::Stmt& st_;
  bool missing_ = false;
};

// Every remaining row of a prepared, bound statement through a strict reader
// (`Result<T> read(const sql::Stmt&)`); the first row it refuses fails the
// whole read.
template <typename T, typename Read>
Result<std::vector<T>> all(sql::Stmt& st, Read&& read) {
  std::vector<T> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return out;
    KD_TRY(T v, read(static_cast<const sql::Stmt&>(st)));
    out.push_back(std::move(v));
  }
}

}  // namespace keldarium::row_read

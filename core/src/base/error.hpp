// The engine's single error type and the Result<T> that every fallible engine
// operation returns. No exception crosses a public function of the core: a
// failure travels back as a KeldariumError whose display text is what the host
// finally sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace keldarium {

enum class ErrorKind : uint8_t {
  Database = 0,
  NoEmbedder,
  MissingQuery,
  Serialization,
  NotFound,
  Sync,
  InvalidHlc,
  Encryption,
  ModelLoading,
  Inference,
  SessionConflict,
  EmbedderDimChange,
  EmbedderModelChange,
  IngestQueueFull,
  ReadYourWritesTimeout,
  DimensionMismatch,
  StaleSearchGeneration,
  InvalidInput,
};

class KeldariumError {
 public:
  // Constructors, one per variant.
  static KeldariumError database(std::string sqlite_message);
  static KeldariumError no_embedder();
  static KeldariumError missing_query();
  static KeldariumError serialization(std::string json_message);
  static KeldariumError not_found(std::string what);
  static KeldariumError sync(std::string text);
  static KeldariumError invalid_hlc(std::string text);
  static KeldariumError encryption(std::string text);
  static KeldariumError model_loading(std::string text);
  static KeldariumError inference(std::string text);
  static KeldariumError session_conflict(std::string text);
  static KeldariumError embedder_dim_change(uint64_t active, uint64_t candidate, uint64_t indexed);
  static KeldariumError embedder_model_change(uint64_t dim, uint64_t indexed,
                                              std::optional<std::string> active_digest,
                                              std::optional<std::string> candidate_digest);
  // The pending-operation cap: "ingest queue full (N pending ops, max=M); ...".
  static KeldariumError ingest_queue_full(int64_t pending, uint64_t max, uint64_t retry_after_ms);
  // The same variant, and the same text, for the vector buffer in front of
  // the index: hosts match the one text whichever queue refused the write.
  static KeldariumError ingest_buffer_full(int64_t waiting, uint64_t max, uint64_t retry_after_ms);
  static KeldariumError read_your_writes_timeout(std::string ns, uint64_t visible, uint64_t requested,
                                                 uint64_t waited_ms);
  static KeldariumError dimension_mismatch(uint64_t expected, uint64_t got);
  static KeldariumError stale_search_generation(uint64_t current, uint64_t attempted);
  static KeldariumError invalid_input(std::string text);

  ErrorKind kind() const { return kind_; }
  // The payload text of the text-carrying variants (empty for the others).
  const std::string& text() const { return text_; }
  // Numeric payload fields in the order the variant lists them.
  uint64_t num(int i) const { return nums_[i]; }
  int64_t pending() const { return static_cast<int64_t>(nums_[0]); }
  const std::optional<std::string>& active_digest() const { return digest_a_; }
  const std::optional<std::string>& candidate_digest() const { return digest_b_; }

  std::string display() const;
  // The same error with `prefix` put before its text, for the variants whose
  // display ends in a text (a database, serialization, sync, clock, input ...
  // error); the others come back unchanged.
  KeldariumError with_prefix(const std::string& prefix) const;
  bool operator==(const KeldariumError&) const = default;

 private:
  KeldariumError(ErrorKind k, std::string t = {}) : kind_(k), text_(std::move(t)) {}
  ErrorKind kind_;
  std::string text_;
  uint64_t nums_[4] = {0, 0, 0, 0};
  std::optional<std::string> digest_a_, digest_b_;
};

// Debug-form quoting of a text: "..." with quotes, backslashes and control
// characters escaped as in a string literal.
std::string debug_quote(const std::string& s);

// A value or a KeldariumError.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(KeldariumError err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const KeldariumError& error() const& { return std::get<1>(v_); }
  KeldariumError&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, KeldariumError> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unit) {}
  Result(KeldariumError err) : err_(std::move(err)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const KeldariumError& error() const& { return *err_; }
  KeldariumError&& error() && { return std::move(*err_); }
  void value() const {}

 private:
  std::optional<KeldariumError> err_;
};

using Status = Result<void>;

// InvalidInput "<what> must be a number, got nan" for a NaN `value`: a
// threshold, window or age that every comparison with it would turn into
// "match nothing" (or "filter nothing") without a word.
Status refuse_nan(const std::string& what, double value);

}  // namespace keldarium

// Propagate an error from an expression that yields a Result<T>, binding the
// value otherwise: KD_TRY(auto x, f());  or  KD_TRY_STATUS(g());
#define KD_CONCAT_INNER(a, b) a##b
#define KD_CONCAT(a, b) KD_CONCAT_INNER(a, b)
#define KD_TRY_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define KD_TRY(decl, expr) KD_TRY_IMPL(KD_CONCAT(kd_try_, __LINE__), decl, expr)
#define KD_TRY_STATUS(expr)                                     \
  do {                                                          \
    auto kd_status_ = (expr);                                   \
    if (!kd_status_.ok()) return std::move(kd_status_).error(); \
  } while (0)

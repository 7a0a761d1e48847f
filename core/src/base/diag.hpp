// Structured diagnostics: events with a level, a fixed target, a message and
// named fields, and spans around the main operations. No sink is installed by
// default; until one is, an event costs one relaxed atomic load and its fields
// are never formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keldarium::diag {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3 };
const char* level_name(Level l);

using FieldValue = std::variant<int64_t, uint64_t, double, bool, std::string>;
struct Field {
  std::string_view name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields;
  // Name of the innermost open span on this thread, empty outside spans.
  std::string_view span;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void event(const Event& e) = 0;
  virtual void span_enter(std::string_view target, std::string_view name) { (void)target, (void)name; }
  virtual void span_exit(std::string_view target, std::string_view name) { (void)target, (void)name; }
};

// Installs (or, with nullptr, removes) the process-wide sink and the lowest
// level it wants. Returns the previous sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink, Level min_level = Level::Trace);

namespace detail {
extern std::atomic<int> g_min_level;  // -1: no sink
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);
}  // namespace detail

inline bool enabled(Level level) {
  int min = detail::g_min_level.load(std::memory_order_relaxed);
  return min >= 0 && static_cast<int>(level) >= min;
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level)) detail::emit(level, target, message, std::vector<Field>(fields));
}

// A span open for the lifetime of the object.
class Span {
 public:
  Span(std::string_view target, std::string_view name);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string_view target_, name_;
  bool active_;
  std::string_view parent_;
};

}  // namespace keldarium::diag

// Events whose field expressions are only evaluated when a sink wants them.
#define KD_EVENT(level, target, message, ...)                                        \
  do {                                                                               \
    if (::keldarium::diag::enabled(level))                                           \
      ::keldarium::diag::detail::emit(level, target, message, {__VA_ARGS__});        \
  } while (0)
#define KD_TRACE(target, message, ...) KD_EVENT(::keldarium::diag::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define KD_DEBUG(target, message, ...) KD_EVENT(::keldarium::diag::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define KD_INFO(target, message, ...) KD_EVENT(::keldarium::diag::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define KD_WARN(target, message, ...) KD_EVENT(::keldarium::diag::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)

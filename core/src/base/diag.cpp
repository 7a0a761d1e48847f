/*
 * Routes diagnostic events and span notices to one process-wide sink. The sink pointer is copied
 * under a mutex and called after the lock is released, so a sink may itself log or replace the
 * sink. Each thread keeps its innermost span name, which events carry along.
 */
#include "base/diag.hpp"

#include <mutex>

#include "base/fork_safety.hpp"

namespace keldarium::diag {

namespace detail {
std::atomic<int> g_min_level{-1};
}

namespace {
std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;
thread_local std::string_view t_span;

std::shared_ptr<Sink> current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}
}  // namespace

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
  }
  return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink, Level min_level) {
  // Registered before the lock below is taken: the fork handler locks its registry first and this
  // mutex second, so registering while holding it could deadlock.
  static const bool held = (fork_safety::hold_across_fork(g_sink_mu), true);
  (void)held;
  std::lock_guard<std::mutex> lock(g_sink_mu);
  auto prev = std::move(g_sink);
  g_sink = std::move(sink);
  detail::g_min_level.store(g_sink ? static_cast<int>(min_level) : -1, std::memory_order_relaxed);
  return prev;
}

void detail::emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto sink = current_sink();
  // The level check reads without the mutex, so the sink may have been removed since.
  if (!sink) return;
  Event e{level, target, message, &fields, t_span};
  sink->event(e);
}

Span::Span(std::string_view target, std::string_view name)
    : target_(target), name_(name), active_(detail::g_min_level.load(std::memory_order_relaxed) >= 0) {
  if (!active_) return;
  parent_ = t_span;
  t_span = name_;
  if (auto sink = current_sink()) sink->span_enter(target_, name_);
}

Span::~Span() {
  // Uses the choice made at construction, so the parent name is restored even if the sink has gone
  // meanwhile.
  if (!active_) return;
  t_span = parent_;
  if (auto sink = current_sink()) sink->span_exit(target_, name_);
}

}  // namespace keldarium::diag

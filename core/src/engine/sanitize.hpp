// Clean-up of what the write roads are handed before anything is stored: the
// tail of a serialised tool call that an agent host leaked into a memory text
// is cut off, and a blank namespace is told apart from a named one. Pure
// functions: no state, no lock, no error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keldarium {

// Byte position where leaked tool-call markup begins, or none. Every marker
// is ASCII, so the position is always a character boundary.
std::optional<size_t> artifact_cut_index(std::string_view text);

// The text before the cut with its trailing white space removed, or the text
// unchanged when nothing leaked.
std::string sanitize_tool_call_artifacts(std::string text);

// Whether the text is empty or made of Unicode White_Space only.
bool is_blank(std::string_view text);

// Whether a reader would see nothing of the text: empty, or made only of
// White_Space and of characters drawn as nothing (zero-width space and
// joiners, word joiner, byte-order mark, ...).
bool shows_nothing(std::string_view text);

// "default" for a blank namespace; any other namespace exactly as given.
std::string effective_namespace(std::string_view ns);

// A read's namespace filter: a blank one names "default", the namespace a
// blank one is stored under; absent stays absent (no filter).
std::optional<std::string> namespace_filter(const std::optional<std::string>& ns);

}  // namespace keldarium

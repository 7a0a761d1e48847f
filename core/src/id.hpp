// New identifiers: UUID version 7 in their 36-character lowercase text form.
// One generator serves the process; values it hands out strictly increase, so
// they also sort increasingly as text, which several orderings rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldarium {

std::string new_id();

// The least id of the form `new_id` gives that sorts after `floor` byte by
// byte, whatever text `floor` is; none when no id of that form does.
std::optional<std::string> least_id_after(std::string_view floor);

// A new id that sorts after `floor`: a fresh one when it does, else the
// least id after `floor` (a writer whose clock ran ahead of ours stored it),
// else, when no id of this form sorts after it, a fresh one.
std::string new_id_after(std::string_view floor);

}  // namespace keldarium

// The carried model's four files, compiled into the library as read-only
// data, in the order they are written out.
#pragma once

#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace keldarium::embedder {

struct CarriedFile {
  std::string_view name;
  ByteView bytes;
};

std::span<const CarriedFile> carried_model_files();

}  // namespace keldarium::embedder

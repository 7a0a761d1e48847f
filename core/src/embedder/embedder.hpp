// The interface of the engine's own text-embedding providers. A provider is
// shared and thread-safe: any number of threads may call one instance at
// once. Its errors are plain display texts; the engine decides which
// KeldariumError they become.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

// An embedder's failure: only its display text travels on.
struct EmbedderError {
  std::string message;
  const std::string& display() const { return message; }
};

template <typename T>
class EmbedResult {
 public:
  EmbedResult(T value) : value_(std::move(value)) {}
  EmbedResult(EmbedderError err) : error_(std::move(err)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const EmbedderError& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<EmbedderError> error_;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual EmbedResult<std::vector<float>> embed(const std::string& text) const = 0;
  virtual EmbedResult<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::string>& texts) const = 0;
  virtual size_t dim() const = 0;
  // A digest naming the model's vector space, when the provider knows one.
  virtual std::optional<std::string> fingerprint() const { return std::nullopt; }
  virtual std::optional<std::string> model_name() const { return std::nullopt; }
};

}  // namespace keldarium

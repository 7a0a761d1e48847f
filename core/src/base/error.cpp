// Display texts of KeldariumError. These texts reach the host verbatim as
// exception messages, so each is fixed to the character.
#include "base/error.hpp"

#include <cmath>
#include <cstdio>

namespace keldarium {

// The text-carrying factories take the bare message, since display() puts the label of the kind in
// front: database("disk full") shows as "database error: disk full". A message that already
// carries the label would show it twice.
KeldariumError KeldariumError::database(std::string m) { return {ErrorKind::Database, std::move(m)}; }
KeldariumError KeldariumError::no_embedder() { return {ErrorKind::NoEmbedder}; }
KeldariumError KeldariumError::missing_query() { return {ErrorKind::MissingQuery}; }
KeldariumError KeldariumError::serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
KeldariumError KeldariumError::not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
KeldariumError KeldariumError::sync(std::string m) { return {ErrorKind::Sync, std::move(m)}; }
KeldariumError KeldariumError::invalid_hlc(std::string m) { return {ErrorKind::InvalidHlc, std::move(m)}; }
KeldariumError KeldariumError::encryption(std::string m) { return {ErrorKind::Encryption, std::move(m)}; }
KeldariumError KeldariumError::model_loading(std::string m) { return {ErrorKind::ModelLoading, std::move(m)}; }
KeldariumError KeldariumError::inference(std::string m) { return {ErrorKind::Inference, std::move(m)}; }
KeldariumError KeldariumError::session_conflict(std::string m) {
  return {ErrorKind::SessionConflict, std::move(m)};
}
KeldariumError KeldariumError::invalid_input(std::string m) { return {ErrorKind::InvalidInput, std::move(m)}; }

Status refuse_nan(const std::string& what, double value) {
  // Only NaN is refused; infinities pass, as does every other number. The error converts to a
  // failed Status, and the empty braces below are success.
  if (std::isnan(value)) return KeldariumError::invalid_input(what + " must be a number, got nan");
  return {};
}

// The slots of nums_ have no names, so the order written here is a contract with display(), which
// reads them by index. Here slot 0 is the active dimension, 1 the candidate and 2 the count of
// indexed memories.
KeldariumError KeldariumError::embedder_dim_change(uint64_t active, uint64_t candidate, uint64_t indexed) {
  KeldariumError e(ErrorKind::EmbedderDimChange);
  e.nums_[0] = active;
  e.nums_[1] = candidate;
  e.nums_[2] = indexed;
  return e;
}

KeldariumError KeldariumError::embedder_model_change(uint64_t dim, uint64_t indexed,
                                                     std::optional<std::string> active_digest,
                                                     std::optional<std::string> candidate_digest) {
  // Slot 0 is a dimension here too, but slot 1 is the indexed count, unlike in
  // embedder_dim_change. Both digests stay optional so that a missing one can be told from an
  // empty one.
  KeldariumError e(ErrorKind::EmbedderModelChange);
  e.nums_[0] = dim;
  e.nums_[1] = indexed;
  e.digest_a_ = std::move(active_digest);
  e.digest_b_ = std::move(candidate_digest);
  return e;
}

KeldariumError KeldariumError::ingest_queue_full(int64_t pending, uint64_t max, uint64_t retry_after_ms) {
  KeldariumError e(ErrorKind::IngestQueueFull);
  // A signed count kept in an unsigned slot: -1 is stored as 2^64 - 1, and the casts back in
  // pending() and display() give -1 again. Reading it through num(0) would show the huge value.
  e.nums_[0] = static_cast<uint64_t>(pending);
  e.nums_[1] = max;
  e.nums_[2] = retry_after_ms;
  return e;
}

KeldariumError KeldariumError::ingest_buffer_full(int64_t waiting, uint64_t max, uint64_t retry_after_ms) {
  return ingest_queue_full(waiting, max, retry_after_ms);
}

KeldariumError KeldariumError::read_your_writes_timeout(std::string ns, uint64_t visible, uint64_t requested,
                                                        uint64_t waited_ms) {
  // The namespace travels in text_, although it is a name and not a message; with_prefix()
  // therefore leaves this kind alone.
  KeldariumError e(ErrorKind::ReadYourWritesTimeout, std::move(ns));
  e.nums_[0] = visible;
  e.nums_[1] = requested;
  e.nums_[2] = waited_ms;
  return e;
}

KeldariumError KeldariumError::dimension_mismatch(uint64_t expected, uint64_t got) {
  KeldariumError e(ErrorKind::DimensionMismatch);
  e.nums_[0] = expected;
  e.nums_[1] = got;
  return e;
}

KeldariumError KeldariumError::stale_search_generation(uint64_t current, uint64_t attempted) {
  KeldariumError e(ErrorKind::StaleSearchGeneration);
  e.nums_[0] = current;
  e.nums_[1] = attempted;
  return e;
}

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: where plain char is signed, bytes of 0x80 and above would be
  // negative, pass the test for < 0x20 and be escaped. As it is, the bytes of multi-byte UTF-8
  // characters are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// An absent digest prints as None without quotes, an empty one as Some(""), so the two stay
// distinct in the message.
std::string optional_debug(const std::optional<std::string>& d) {
  return d ? "Some(" + debug_quote(*d) + ")" : "None";
}
}  // namespace

// Works on a copy, so the original error keeps its text. The prefix is joined as given and lands
// after the label: prefix "row 3: " on a database error "disk full" displays as "database error:
// row 3: disk full". Any separator must be part of the prefix.
KeldariumError KeldariumError::with_prefix(const std::string& prefix) const {
  KeldariumError out = *this;
  switch (kind_) {
    case ErrorKind::Database:
    case ErrorKind::Serialization:
    case ErrorKind::NotFound:
    case ErrorKind::Sync:
    case ErrorKind::InvalidHlc:
    case ErrorKind::Encryption:
    case ErrorKind::ModelLoading:
    case ErrorKind::Inference:
    case ErrorKind::SessionConflict:
    case ErrorKind::InvalidInput:
      out.text_ = prefix + text_;
      break;
    // A new kind that carries a message must be added to the cases above, or its prefix is
    // silently dropped here.
    default:
      break;
  }
  return out;
}

// Builds the text from the kind, with the payload read from the slots its factory filled. A change
// to the slot order in a factory must be made here too, as nothing else ties the two together.
std::string KeldariumError::display() const {
  using std::to_string;
  switch (kind_) {
    case ErrorKind::Database: return "database error: " + text_;
    case ErrorKind::NoEmbedder:
      return "No embedder configured. Pass an embedder to Keldarium() or call set_embedder().";
    case ErrorKind::MissingQuery: return "Must provide either query or query_embedding";
    case ErrorKind::Serialization: return "serialization error: " + text_;
    case ErrorKind::NotFound: return "memory not found: " + text_;
    case ErrorKind::Sync: return "sync error: " + text_;
    case ErrorKind::InvalidHlc: return "invalid HLC timestamp: " + text_;
    case ErrorKind::Encryption: return "encryption error: " + text_;
    case ErrorKind::ModelLoading: return "model loading error: " + text_;
    case ErrorKind::Inference: return "inference error: " + text_;
    case ErrorKind::SessionConflict: return "session conflict: " + text_;
    case ErrorKind::EmbedderDimChange:
      // Printed out of slot order: active dimension, indexed count, then candidate. With 384, 768
      // and 10 passed to the factory, the text says dim 384, 10 memories and candidate 768.
      return "embedder dimensionality change requires db.reembed(): active index dim is " + to_string(nums_[0]) +
             " (" + to_string(nums_[2]) + " memories already indexed); candidate embedder dim is " +
             to_string(nums_[1]) + ". Call db.reembed(new_embedder_name) to rebuild the index under the new dim.";
    case ErrorKind::EmbedderModelChange:
      return "embedder change requires db.reembed(): active index built with embedder digest " +
             optional_debug(digest_a_) + ", candidate digest is " + optional_debug(digest_b_) + " (dim " +
             to_string(nums_[0]) + " matches but model differs); " + to_string(nums_[1]) +
             " memories already indexed in old embedder's vector space. Call db.reembed(new_embedder_name) to "
             "re-encode safely; a plain set_embedder() with a different model on a populated index would "
             "silently corrupt search results.";
    case ErrorKind::IngestQueueFull:
      // The cast restores the sign of the pending count; the other two slots were unsigned from
      // the start.
      return "ingest queue full (" + to_string(static_cast<int64_t>(nums_[0])) + " pending ops, max=" +
             to_string(nums_[1]) + "); retry after " + to_string(nums_[2]) + "ms";
    case ErrorKind::ReadYourWritesTimeout:
      return "read-your-writes timeout: visible_seq[" + text_ + "] = " + to_string(nums_[0]) +
             ", requested >= " + to_string(nums_[1]) + " (waited " + to_string(nums_[2]) + "ms)";
    case ErrorKind::DimensionMismatch:
      return "embedding dimension mismatch: expected " + to_string(nums_[0]) + ", got " + to_string(nums_[1]);
    case ErrorKind::StaleSearchGeneration:
      return "search state publish stale generation: current_generation=" + to_string(nums_[0]) +
             ", attempted_generation=" + to_string(nums_[1]) +
             ". Caller must re-read search_state and rebuild before retrying.";
    case ErrorKind::InvalidInput: return "invalid input: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators handled above; the result is then
  // an empty string.
  return {};
}

}  // namespace keldarium

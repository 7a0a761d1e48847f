// Sealed operation payloads. With encryption at rest on, the fields of an
// operation payload that carry memory content (the text and metadata of a
// "record" operation, and of the operations that rewrite them) are stored
// sealed, like the memory row itself. A sealed payload names its sealed
// fields under the marker key "_sealed", so a sealed field is never taken for
// a plain one; each sealed field holds the sealed text (Base64) of the
// field's compact JSON. Every reader of a payload goes through
// `open_payload`, which gives back the payload as it was before sealing and
// passes plain payloads (older files, operations a host logged itself,
// operations received from a peer) through unchanged. Payloads whose fields
// queries read in SQL (relate, claim) stay plain.
//
// Derived records that quote memory texts (a trigger's reason and context, a
// pattern's description and context, a conflict's detection reason), and the
// host's own words kept beside memories (a correction's reason, a session's
// summary and metadata, a feedback report's query), keep those columns sealed
// as well, in the sealed-text form of memory texts.
// Such a column may also hold a plain value written before encryption was
// set up; the two are told apart by their form, since plain reasons and
// descriptions are sentences and plain contexts JSON, never canonical Base64
// that opens under the engine's key.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace keldarium {

// A payload field that may be absent: its text, or null.
inline nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

inline constexpr std::string_view kSealedMarkerKey = "_sealed";

// The fields of a "record" operation that encryption seals.
inline constexpr std::array<std::string_view, 2> kRecordSealedFields = {"metadata", "text"};

// Seals the named fields that the payload holds. Without a provider the
// payload is returned unchanged. Errors: Serialization for a value that
// cannot be written as JSON, Encryption when sealing fails.
Result<nlohmann::json> seal_payload(const std::optional<EncryptionProvider>& provider, nlohmann::json payload,
                                    std::span<const std::string_view> fields);

// The payload with its sealed fields opened and the marker removed; a payload
// without the marker is returned unchanged. Errors: Encryption when a field
// does not open or when the payload is sealed and there is no provider,
// Serialization when an opened field is not JSON or the marker is malformed.
Result<nlohmann::json> open_payload(const std::optional<EncryptionProvider>& provider, nlohmann::json payload);

// Whether the payload carries the sealed marker.
bool is_sealed_payload(const nlohmann::json& payload);

// A derived record's column value: the sealed text with a provider, the text
// itself without one. Errors: Encryption when sealing fails.
Result<std::string> seal_derived_text(const std::optional<EncryptionProvider>& provider, const std::string& plain);

// A derived record's column value as text: opened when it is a sealed text
// that opens under the provider, otherwise as stored (a plain value kept from
// before encryption). Never fails: these records are read leniently.
std::string open_derived_text(const std::optional<EncryptionProvider>& provider, std::string stored);

}  // namespace keldarium

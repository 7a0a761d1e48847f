// Sealing and opening of operation payload fields.
#include "engine/payload.hpp"

#include <string>

namespace keldarium {

// Encrypts chosen fields of a JSON payload and restores them, with a marker entry inside the
// payload as the only link between the two directions: sealing writes the field names there, and
// opening follows that list, not one of its own. Single text columns have no marker, so there
// opening simply tries to decrypt and falls back to the stored text.
bool is_sealed_payload(const nlohmann::json& payload) {
  return payload.is_object() && payload.contains(kSealedMarkerKey);
}

Result<nlohmann::json> seal_payload(const std::optional<EncryptionProvider>& provider, nlohmann::json payload,
                                    std::span<const std::string_view> fields) {
  if (!provider || !payload.is_object()) return payload;
  nlohmann::json sealed_names = nlohmann::json::array();
  for (std::string_view field : fields) {
    auto it = payload.find(field);
    if (it == payload.end()) continue;
    std::string plain;
    try {
      // The JSON form is sealed so that the type survives: the number 5 becomes `5`, the string
      // "5" keeps its quotes.
      plain = it->dump();
    } catch (const nlohmann::json::exception& ex) {
      return KeldariumError::serialization(ex.what());
    }
    KD_TRY(std::string sealed, provider->encrypt_string(plain));
    *it = std::move(sealed);
    sealed_names.push_back(std::string(field));
  }
  // When none of the fields were present no marker is added, so `open_payload` passes the result
  // through as plain.
  if (!sealed_names.empty()) payload[std::string(kSealedMarkerKey)] = std::move(sealed_names);
  return payload;
}

Result<nlohmann::json> open_payload(const std::optional<EncryptionProvider>& provider, nlohmann::json payload) {
  if (!is_sealed_payload(payload)) return payload;
  auto marker = payload.find(kSealedMarkerKey);
  if (!marker->is_array()) return KeldariumError::serialization("sealed payload marker is not a list of field names");
  if (!provider) return KeldariumError::encryption("payload is sealed but encryption is off");
  // The names are moved out first because the erase destroys the marker's array, which the loop
  // still needs.
  nlohmann::json names = std::move(*marker);
  payload.erase(std::string(kSealedMarkerKey));
  for (const nlohmann::json& name : names) {
    if (!name.is_string()) return KeldariumError::serialization("sealed payload marker is not a list of field names");
    auto it = payload.find(name.get_ref<const std::string&>());
    if (it == payload.end()) continue;
    if (!it->is_string()) {
      return KeldariumError::encryption("sealed payload field " + name.get<std::string>() + " is not sealed text");
    }
    KD_TRY(std::string plain, provider->decrypt_string(it->get_ref<const std::string&>()));
    // With `false` as the third argument a parse failure yields a discarded value instead of an
    // exception.
    nlohmann::json value = nlohmann::json::parse(plain, nullptr, false);
    if (value.is_discarded()) {
      return KeldariumError::serialization("sealed payload field " + name.get<std::string>() + " is not JSON");
    }
    *it = std::move(value);
  }
  return payload;
}

Result<std::string> seal_derived_text(const std::optional<EncryptionProvider>& provider, const std::string& plain) {
  if (!provider) return plain;
  return provider->encrypt_string(plain);
}

std::string open_derived_text(const std::optional<EncryptionProvider>& provider, std::string stored) {
  // A sealed text is Base64 of at least a nonce and a tag; anything shorter,
  // or with a character outside the alphabet, is plain and not worth a try.
  constexpr size_t kMinSealedChars = (kSealOverheadBytes + 2) / 3 * 4;
  // The minimum rounds the overhead up to whole 3-byte groups of 4 characters: 28 bytes would give
  // 30 / 3 * 4 = 40.
  if (!provider || stored.size() < kMinSealedChars) return stored;
  auto opened = provider->decrypt_string(stored);
  if (!opened.ok()) return stored;
  return std::move(opened).value();
}

}  // namespace keldarium

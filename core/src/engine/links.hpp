// Record links: typed, directed edges from one memory to another, kept in
// `record_links` apart from the entity graph. This area owns the link
// vocabulary (`LinkType` and its text form), the one write path every link
// takes, removal, the conversion of the legacy metadata key "supersedes" into
// links, and the read path that recall with links and the episode split build
// on. Creating and removing a link are logged as "link" and "unlink"
// operations.
//
// Writers that store links inside a unit of their own (a memory recorded
// together with its links, an episode split into facts) use the lower-level
// pieces below: `prepare_links` before the writer mutex is taken (it
// validates and takes ids and times), then, inside their unit, an operation
// ticket whose stamp the link row takes too, `insert_link_row` on the
// connection they hold, and a "link" operation with `link_payload`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/hlc.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// The kind of a record link. The order of `Kind` is fixed: it indexes the
// link-weight table of recall with links, where every custom type shares the
// last entry.
class LinkType {
 public:
  enum class Kind : uint8_t { Advances, Supersedes, Contradicts, Supports, Questions, DerivedFrom, Custom };

  // Implicit, so that a fixed kind can stand wherever a type is expected.
  LinkType(Kind kind) : kind_(kind) {}
  static LinkType custom(std::string name) { return LinkType(Kind::Custom, std::move(name)); }

  // Never fails: a fixed text form gives its kind (exact bytes, case
  // included), "custom:<rest>" gives a custom type named <rest>, and any other
  // text gives a custom type named by the whole text.
  static LinkType from_str_lenient(std::string_view text);
  // The stored form: the fixed word, or "custom:" followed by the name.
  std::string as_str() const;

  Kind kind() const { return kind_; }
  // The name of a custom type; empty for the fixed kinds.
  const std::string& custom_name() const { return name_; }
  // Position of the kind in the fixed order (custom types: the last).
  size_t index() const { return static_cast<size_t>(kind_); }

  bool operator==(const LinkType&) const = default;

 private:
  LinkType(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

// A link to be created from a source the caller knows.
struct RecordLink {
  std::string target_rid;
  LinkType link_type;
};

// The outcome of one link of a partial record-with-links.
struct LinkResult {
  enum class Outcome : uint8_t { Inserted, AlreadyExists, Failed };
  Outcome outcome;
  std::string target_rid;
  std::string link_type;  // text form of the requested type
  std::string error;      // the error's display text; Failed only

  bool operator==(const LinkResult&) const = default;
};

// One neighbour returned by `linked_records`.
struct LinkedRecord {
  std::string rid;        // the memory at the other end
  std::string link_type;  // exactly as stored, not parsed
  double created_at = 0.0;
  std::string direction;  // "outbound" or "inbound"

  bool operator==(const LinkedRecord&) const = default;
};

enum class LinkDirection : uint8_t { Outbound, Inbound, Both };

inline constexpr const char* kLinkOpType = "link";
inline constexpr const char* kUnlinkOpType = "unlink";

// ---- Pieces for writers that hold the writer connection themselves ----

// The three refusals of a link, in the order they are checked.
Status validate_link(const std::string& source_rid, const RecordLink& link);

// A validated link with its id and time taken; its clock stamp is set from
// its operation's ticket, drawn inside the unit that inserts it.
struct PreparedLink {
  std::string link_id;
  std::string source_rid;
  std::string target_rid;
  std::string link_type;  // text form
  double created_at = 0.0;
  HLC stamp;
};

// Validates the link and takes a new id and the current time.
Result<PreparedLink> prepare_link(const std::string& source_rid, const RecordLink& link);
// `prepare_link` for each link in order; the first refusal is returned.
Result<std::vector<PreparedLink>> prepare_links(const std::string& source_rid, const std::vector<RecordLink>& links);

// What `insert_link_row` found: the id and time of the row that now holds the
// triple, and whether this call stored it.
struct StoredLink {
  std::string link_id;
  double created_at = 0.0;
  bool inserted = false;
};

// Inserts the prepared row on a connection the caller holds (INSERT OR
// IGNORE). When a row of any status already holds the triple, nothing is
// written and the existing row's id and time are reported.
Result<StoredLink> insert_link_row(sql::Connection& conn, const PreparedLink& link, const std::string& actor_id);

// The payload of the "link" operation for a link as stored.
nlohmann::json link_payload(const PreparedLink& link, const StoredLink& stored);

// ---- The links method group ----

// Creates one link and logs a "link" operation (also when the triple was
// already stored). Returns the id of the stored row and whether this call
// inserted it.
Result<std::pair<std::string, bool>> link_core(Keldarium& engine, const std::string& source_rid,
                                               const RecordLink& link);
// `link_core` without the flag.
Result<std::string> link(Keldarium& engine, const std::string& source_rid, const RecordLink& link);
// Deletes the link of any status; true when a row went (and an "unlink"
// operation was logged).
Result<bool> unlink(Keldarium& engine, const std::string& source_rid, const std::string& target_rid,
                    const LinkType& link_type);
// Turns each active memory's metadata member "supersedes" (a text naming
// another memory) into a "supersedes" link; returns how many memories
// qualified, whether their link was new or not.
Result<uint64_t> reify_supersedes_links(Keldarium& engine);
// The active links of a memory. Outbound and inbound reads also return the
// "contradicts" links of the other side, since contradiction runs both ways.
Result<std::vector<LinkedRecord>> linked_records(Keldarium& engine, const std::string& rid, LinkDirection direction,
                                                 const std::optional<LinkType>& filter);

}  // namespace keldarium

// Recording with links: the strict form joins the links to the memory's unit
// of the record road; the partial form goes link by link after the record.
#include "engine/record_links.hpp"

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "engine/importance.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/sanitize.hpp"
#include "id.hpp"

namespace keldarium {

namespace {


// The links of a new memory as part of its unit.
class LinksPart final : public RecordUnitPart {
 public:
  explicit LinksPart(const std::vector<RecordLink>& links) : links_(links) {}

  Status prepare(Keldarium& engine, const std::string& rid) override {
    (void)engine;
    KD_TRY(prepared_, prepare_links(rid, links_));
    return {};
  }

  Status write(Keldarium& engine, sql::Connection& held, const std::string& rid, uint64_t generation) override {
    (void)rid;
    for (size_t i = 0; i < prepared_.size(); ++i) {
      // Stamped after the memory's operations, in its unit; the row and its
      // operation carry one stamp, as a link made alone does.
      KD_TRY(const OpTicket ticket, draw_op_ticket(engine, held));
      KD_TRY(prepared_[i].stamp, HLC::from_bytes(ticket.stamp));
      KD_TRY(StoredLink stored, insert_link_row(held, prepared_[i], engine.actor_id()));
      KD_TRY(std::string body, payload_text(link_payload(prepared_[i], stored)));
      KD_TRY_STATUS(insert_op_held(engine, held, ticket, kLinkOpType, prepared_[i].source_rid, body,
                                   std::nullopt, generation));
    }
    return {};
  }

 private:
  const std::vector<RecordLink>& links_;
  std::vector<PreparedLink> prepared_;
};

}  // namespace

Result<std::string> record_with_links(Keldarium& engine, const RecordInput& in, const std::vector<RecordLink>& links) {
  diag::Span span(kRecordTarget, "record");
  KD_TRY_STATUS(check_record_numbers(in));
  // The id is taken first so that every link can be checked against it
  // before anything, the calibration statistics included, is written.
  std::string rid = new_id();
  for (const RecordLink& l : links) KD_TRY_STATUS(validate_link(rid, l));
  std::string text = sanitize_tool_call_artifacts(in.text);
  std::string ns = effective_namespace(in.namespace_);
  KD_TRY(double importance, calibrate_importance(engine, ns, in.importance));
  SyncWriteGuard guard(engine.write_router());
  LinksPart part(links);
  return record_under_guard_and_state(engine, engine.search_state(), std::move(guard), rid, text, importance, in,
                                      in.embedding, ns, &part);
}

Result<std::pair<std::string, std::vector<LinkResult>>> record_with_links_partial(
    Keldarium& engine, const RecordInput& in, const std::vector<RecordLink>& links) {
  KD_TRY(std::string rid, record(engine, in));
  std::vector<LinkResult> results;
  results.reserve(links.size());
  for (const RecordLink& l : links) {
    LinkResult r{LinkResult::Outcome::Failed, l.target_rid, l.link_type.as_str(), {}};
    auto made = link_core(engine, rid, l);
    if (!made.ok()) {
      r.error = made.error().display();
    } else {
      r.outcome = made->second ? LinkResult::Outcome::Inserted : LinkResult::Outcome::AlreadyExists;
    }
    results.push_back(std::move(r));
  }
  return std::pair<std::string, std::vector<LinkResult>>(std::move(rid), std::move(results));
}

}  // namespace keldarium

"""The surface of the session, sync, cognition and graph groups of
`Keldarium`: text signatures, docstrings, the order of the class's members,
and the order of argument conversion and the closed check."""

import inspect

import pytest

import _keldarium_native as native
from memory_support import CLOSED, axis, exact, open_engine

Keldarium = native.Keldarium

# Every method of the four groups in the order the class lists them, with
# its text signature and the description its docstring carries (OWN: a
# description of the module's own, which test_docstrings requires).
OWN = object()
SESSION_TEMPORAL = [
    ("session_start", '($self, namespace="default", client_id="default", metadata=None)', OWN),
    ("session_end", "($self, session_id, summary=None)", OWN),
    ("active_session", '($self, namespace="default", client_id="default")', OWN),
    ("session_history", '($self, namespace="default", client_id="default", limit=10)', OWN),
    ("session_abandon_stale", "($self, max_age_hours=24.0)", OWN),
    ("stale", "($self, days=30.0, limit=50, namespace=None)", OWN),
    ("upcoming", "($self, days=7.0, limit=50, namespace=None)", OWN),
    ("entity_profile", "($self, entity, days=90.0, namespace=None)", OWN),
    ("relationship_depth", "($self, entity, namespace=None)", OWN),
    ("surface_procedural", "($self, query_embedding, query_text=None, domain=None, top_k=5, namespace=None)", OWN),
    ("record_procedural", '($self, text, embedding=None, domain="general", task_context="", effectiveness=0.5, '
                          'namespace="default")', OWN),
    ("reinforce_procedural", "($self, rid, outcome)", OWN),
    ("procedural_stats", "($self, namespace=None)", OWN),
    ("reclassify_conflict", "($self, conflict_id, new_type)", OWN),
    ("substitution_categories", "($self)", OWN),
    ("substitution_members", "($self, category_name)", OWN),
    ("learn_category_members", '($self, category_name, members, source="llm_suggested")', OWN),
    ("reset_category_to_seed", "($self, category_name)", OWN),
]
SYNC = [
    ("archive", "($self, rid)", OWN),
    ("hydrate", "($self, rid)", OWN),
    ("evict", "($self, max_active)", OWN),
    ("extract_ops_since", "($self, since_hlc=None, since_op_id=None, exclude_actor=None, limit=1000)", OWN),
    ("apply_ops", "($self, ops)", OWN),
    ("get_peer_watermark", "($self, peer_actor)", OWN),
    ("set_peer_watermark", "($self, peer_actor, hlc, op_id)", OWN),
    ("rebuild_vec_index", "($self)", OWN),
    ("rebuild_graph_index", "($self)", OWN),
    ("repair_tool_call_artifacts", "($self, dry_run=True)",
     "Repair memories whose stored text carries a leaked tool-call\n"
     "serialization artifact (task 30). Call with `dry_run=True` first to\n"
     "see the scope, then `dry_run=False` to apply. Returns a report dict."),
    ("recalibrate_unused_importance", "($self, dry_run=True)",
     "Revert stale, unused, high-importance memories toward baseline\n"
     "(use-it-or-lose-it, task 32). Background maintenance; call with\n"
     "`dry_run=True` first. Returns a report dict."),
    ("split_oversized_episodes", "($self, dry_run=True, min_chars=1500)",
     "Split oversized episodic memories into atomic semantic facts linked\n"
     "back to the source episode (task 33). Background maintenance; call\n"
     "with `dry_run=True` first. `min_chars` is the plaintext length above\n"
     "which an episode is a candidate. Returns a report dict."),
    ("auto_resolve_conflicts", "($self, dry_run=True)",
     "Burn down open conflicts: auto-resolve the unambiguous ones\n"
     "(newer-supersedes) and leave ambiguous/high-stakes ones for an\n"
     "operator (task 26). Dry-run first. Returns a report dict."),
    ("prune_triggers", "($self, dry_run=True, max_pending=64)",
     "Bound the pending-trigger backlog: expire overdue triggers and evict\n"
     "the lowest-urgency excess over `max_pending` (task 27). Dry-run first."),
    ("skill_outcome_count", "($self)", "Total skill outcomes recorded in the durable timeline (task 28)."),
    ("run_maintenance_cycle",
     "($self, run_think=True, burn_down_conflicts=True, prune_triggers=True, max_pending_triggers=64, "
     "recalibrate_importance=True, backfill_entities=True, auto_relate=True, max_auto_relate_edges=500, "
     "split_oversized=False, split_min_chars=1500, repair_artifacts=False)",
     "Run one maintenance cycle \u2014 the sleep cycle (task 24). Drives the\n"
     "enabled hygiene passes once and returns a JSON summary string. The\n"
     "heavier corpus-rewriting passes (split, repair) are opt-in. A host\n"
     "schedules this on a timer; the engine does not own one."),
    ("last_maintenance_cycle", "($self)", "The last persisted maintenance-cycle summary (JSON), or None."),
    ("session_digest",
     "($self, narrative_namespace=None, max_decisions=8, max_conflicts=5, max_triggers=5, snippet_chars=240)",
     "Materialize the session-start digest (task 38) \u2014 narrative chain head,\n"
     "top live decisions, open conflicts, pending triggers, last maintenance.\n"
     "One call, host-injected at boot. Returns a JSON string."),
    ("draft_memories_from_summary", '($self, summary, namespace="default", domain="general")',
     "End-of-session auto-capture (task 40): atomize an agent-provided\n"
     "session summary into provisional candidate memories. Returns new rids."),
    ("auto_relate", "($self, dry_run=True, max_edges=500)",
     "Auto-relate co-occurring entities to raise graph density (task 44).\n"
     "Dry-run first. Returns a report dict."),
    ("record_turn", "($self, namespace, role, content, max_turns=10)",
     "Append a raw conversation turn to the namespace's working-memory ring\n"
     "buffer, pruned to the last `max_turns` (v0.9.0). Verbatim, not embedded.\n"
     "Returns the turn id."),
    ("recent_turns", "($self, namespace, limit=10)",
     "The last `limit` turns for a namespace, oldest-first (ready to prepend\n"
     "to a prompt as recent context)."),
    ("clear_turns", "($self, namespace)", "Clear a namespace's conversation buffer. Returns rows removed."),
    ("knowledge_gaps", "($self, min_count=3, max_avg_top_score=0.4, limit=20)",
     "Surface knowledge gaps \u2014 frequently-asked, poorly-answered queries the\n"
     "substrate should satisfy but can't (v0.9.0). Returns a list of\n"
     "{query, count, avg_top_score, avg_results, last_seen} dicts."),
    ("task_add", '($self, namespace, title, priority="medium", parent_id=None)',
     "Create a task/chore in a namespace. Returns the new task id. (v0.9.0)"),
    ("task_update", "($self, id, status=None, priority=None)",
     "Update a task's status and/or priority. Returns whether it existed."),
    ("task_list", "($self, namespace, status=None)",
     "List tasks in a namespace, optionally filtered by status, priority-ordered."),
    ("task_get", "($self, id)", "Get one task by id, or None."),
    ("task_delete", "($self, id)", "Delete a task. Returns whether a row was removed."),
]
COGNITION = [
    ("think", "($self, config=None)", OWN),
    ("deliver_trigger", "($self, trigger_id)", OWN),
    ("acknowledge_trigger", "($self, trigger_id)", OWN),
    ("act_on_trigger", "($self, trigger_id)", OWN),
    ("dismiss_trigger", "($self, trigger_id)", OWN),
    ("get_pending_triggers", "($self, limit=10)", OWN),
    ("get_trigger_history", "($self, trigger_type=None, limit=50)", OWN),
    ("get_patterns", "($self, pattern_type=None, status=None, limit=50)", OWN),
    ("get_personality", "($self)", OWN),
    ("derive_personality", "($self)", OWN),
    ("set_personality_trait", "($self, name, score)", OWN),
    ("get_conflicts", "($self, status=None, conflict_type=None, entity=None, priority=None, namespace=None, "
                      "limit=50)", OWN),
    ("get_conflict", "($self, conflict_id)", OWN),
    ("resolve_conflict", "($self, conflict_id, strategy, winner_rid=None, new_text=None, resolution_note=None)", OWN),
    ("dismiss_conflict", "($self, conflict_id, note=None)", OWN),
    ("scan_conflicts", "($self)", OWN),
]
GRAPH = [
    ("relate", '($self, src, dst, rel_type="related_to", weight=1.0)', OWN),
    ("get_edges", "($self, entity)", OWN),
    ("search_entities", "($self, pattern=None, entity_type=None, limit=20)", OWN),
    ("link_memory_entity", "($self, memory_rid, entity_name)", OWN),
    ("backfill_memory_entities", "($self)", OWN),
]
GROUPS = SESSION_TEMPORAL + SYNC + COGNITION + GRAPH

CORE = ["close", "stats", "_log_op", "has_embedder", "set_embedder", "set_embedder_named"]
MEMORY = [
    "record", "recall", "record_text", "recall_text", "recall_with_response", "recall_refine", "query", "get",
    "forget", "list_memories", "list_records", "chain_head", "decay", "correct", "history", "record_with_links",
    "link", "unlink", "linked_records", "recall_with_links", "reify_supersedes_links", "record_with_links_partial",
    "audit_leak_candidates", "record_batch", "recall_feedback", "learned_weights", "embed",
]
PROPERTIES = ["is_encrypted", "actor_id", "_conn"]


@pytest.mark.parametrize("name, signature, description", GROUPS, ids=[g[0] for g in GROUPS])
def test_text_signature_and_docstring(name, signature, description):
    method = getattr(Keldarium, name)
    assert method.__text_signature__ == signature
    if description is OWN:
        assert method.__doc__ and not method.__doc__.startswith(name + "(")
    else:
        assert method.__doc__ == description
    str(inspect.signature(method))  # introspection reads it


def test_members_in_group_order():
    methods = [n for n, v in vars(Keldarium).items() if inspect.ismethoddescriptor(v) and n != "with_default"]
    assert methods == CORE + MEMORY + [g[0] for g in GROUPS]
    assert isinstance(inspect.getattr_static(Keldarium, "with_default"), staticmethod)
    assert [n for n, v in vars(Keldarium).items() if inspect.isdatadescriptor(v)] == PROPERTIES


def test_complete_surface():
    methods = [n for n, v in vars(Keldarium).items() if inspect.ismethoddescriptor(v) or n == "with_default"]
    assert len(methods) == 102
    assert len([v for v in vars(Keldarium).values() if inspect.isdatadescriptor(v)]) == 3
    assert [n for n in vars(native) if not n.startswith("__")] == [
        "Keldarium", "TenantManager", "Trigger", "check_decay_triggers", "check_consolidation_triggers",
        "check_all_triggers", "consolidate", "find_consolidation_candidates", "_cosine_similarity",
        "_extractive_summary", "_find_clusters",
    ]


# One valid call and one call whose argument does not convert, per method:
# on a closed object the second still raises TypeError, the first the closed
# check's RuntimeError.
CALLS = [
    ("session_start", lambda k: k.session_start(), lambda k: k.session_start(metadata=[1])),
    ("session_end", lambda k: k.session_end("s"), lambda k: k.session_end("s", 1)),
    ("active_session", lambda k: k.active_session(), lambda k: k.active_session(None)),
    ("session_history", lambda k: k.session_history(), lambda k: k.session_history(limit="1")),
    ("session_abandon_stale", lambda k: k.session_abandon_stale(), lambda k: k.session_abandon_stale("1")),
    ("stale", lambda k: k.stale(), lambda k: k.stale(limit=2.0)),
    ("upcoming", lambda k: k.upcoming(), lambda k: k.upcoming(namespace=1)),
    ("entity_profile", lambda k: k.entity_profile("A"), lambda k: k.entity_profile(1)),
    ("relationship_depth", lambda k: k.relationship_depth("A"), lambda k: k.relationship_depth("A", 1)),
    ("surface_procedural", lambda k: k.surface_procedural(axis(0)), lambda k: k.surface_procedural("abc")),
    ("record_procedural", lambda k: k.record_procedural("x", axis(0)), lambda k: k.record_procedural("x", "v")),
    ("reinforce_procedural", lambda k: k.reinforce_procedural("r", 1.0), lambda k: k.reinforce_procedural("r", "x")),
    ("procedural_stats", lambda k: k.procedural_stats(), lambda k: k.procedural_stats(1)),
    ("archive", lambda k: k.archive("r"), lambda k: k.archive(None)),
    ("hydrate", lambda k: k.hydrate("r"), lambda k: k.hydrate(1)),
    ("evict", lambda k: k.evict(1), lambda k: k.evict("1")),
    ("repair_tool_call_artifacts", lambda k: k.repair_tool_call_artifacts(),
     lambda k: k.repair_tool_call_artifacts(1)),
    ("recalibrate_unused_importance", lambda k: k.recalibrate_unused_importance(),
     lambda k: k.recalibrate_unused_importance(None)),
    ("substitution_categories", lambda k: k.substitution_categories(), lambda k: k.substitution_categories(1)),
    ("substitution_members", lambda k: k.substitution_members("c"), lambda k: k.substitution_members(None)),
    ("learn_category_members", lambda k: k.learn_category_members("c", []),
     lambda k: k.learn_category_members("c", "ab")),
    ("reset_category_to_seed", lambda k: k.reset_category_to_seed("c"), lambda k: k.reset_category_to_seed(1)),
    ("run_maintenance_cycle", lambda k: k.run_maintenance_cycle(), lambda k: k.run_maintenance_cycle(1)),
    ("last_maintenance_cycle", lambda k: k.last_maintenance_cycle(), lambda k: k.last_maintenance_cycle(1)),
    ("session_digest", lambda k: k.session_digest(), lambda k: k.session_digest(max_triggers=None)),
    ("draft_memories_from_summary", lambda k: k.draft_memories_from_summary("s"),
     lambda k: k.draft_memories_from_summary("s", domain=None)),
    ("rebuild_vec_index", lambda k: k.rebuild_vec_index(), lambda k: k.rebuild_vec_index(1)),
    ("rebuild_graph_index", lambda k: k.rebuild_graph_index(), lambda k: k.rebuild_graph_index(1)),
    ("split_oversized_episodes", lambda k: k.split_oversized_episodes(), lambda k: k.split_oversized_episodes(1)),
    ("skill_outcome_count", lambda k: k.skill_outcome_count(), lambda k: k.skill_outcome_count(x=1)),
    ("auto_relate", lambda k: k.auto_relate(), lambda k: k.auto_relate(max_edges=-0.5)),
    ("record_turn", lambda k: k.record_turn("n", "r", "c"), lambda k: k.record_turn("n", "r", None)),
    ("recent_turns", lambda k: k.recent_turns("n"), lambda k: k.recent_turns(b"n")),
    ("clear_turns", lambda k: k.clear_turns("n"), lambda k: k.clear_turns()),
    ("knowledge_gaps", lambda k: k.knowledge_gaps(), lambda k: k.knowledge_gaps(max_avg_top_score="x")),
    ("task_add", lambda k: k.task_add("n", "t"), lambda k: k.task_add("n", "t", None)),
    ("task_update", lambda k: k.task_update("i"), lambda k: k.task_update("i", 1)),
    ("task_list", lambda k: k.task_list("n"), lambda k: k.task_list("n", 1)),
    ("task_get", lambda k: k.task_get("i"), lambda k: k.task_get(None)),
    ("task_delete", lambda k: k.task_delete("i"), lambda k: k.task_delete(1)),
    ("think", lambda k: k.think({"max_triggers": "x"}), lambda k: k.think([])),
    ("prune_triggers", lambda k: k.prune_triggers(), lambda k: k.prune_triggers(max_pending=None)),
    ("deliver_trigger", lambda k: k.deliver_trigger("t"), lambda k: k.deliver_trigger(1)),
    ("acknowledge_trigger", lambda k: k.acknowledge_trigger("t"), lambda k: k.acknowledge_trigger(None)),
    ("act_on_trigger", lambda k: k.act_on_trigger("t"), lambda k: k.act_on_trigger()),
    ("dismiss_trigger", lambda k: k.dismiss_trigger("t"), lambda k: k.dismiss_trigger(b"t")),
    ("get_pending_triggers", lambda k: k.get_pending_triggers(), lambda k: k.get_pending_triggers(1.0)),
    ("get_trigger_history", lambda k: k.get_trigger_history(), lambda k: k.get_trigger_history(1)),
    ("get_patterns", lambda k: k.get_patterns(), lambda k: k.get_patterns(status=2)),
    ("get_personality", lambda k: k.get_personality(), lambda k: k.get_personality(1)),
    ("derive_personality", lambda k: k.derive_personality(), lambda k: k.derive_personality(x=1)),
    ("set_personality_trait", lambda k: k.set_personality_trait("w", 1), lambda k: k.set_personality_trait("w", None)),
    ("get_conflicts", lambda k: k.get_conflicts(), lambda k: k.get_conflicts(limit=None)),
    ("get_conflict", lambda k: k.get_conflict("c"), lambda k: k.get_conflict(1)),
    ("resolve_conflict", lambda k: k.resolve_conflict("c", "keep_a"), lambda k: k.resolve_conflict("c", None)),
    ("dismiss_conflict", lambda k: k.dismiss_conflict("c"), lambda k: k.dismiss_conflict("c", 1)),
    ("scan_conflicts", lambda k: k.scan_conflicts(), lambda k: k.scan_conflicts(1)),
    ("reclassify_conflict", lambda k: k.reclassify_conflict("c", "minor"), lambda k: k.reclassify_conflict("c")),
    ("auto_resolve_conflicts", lambda k: k.auto_resolve_conflicts(), lambda k: k.auto_resolve_conflicts(None)),
    ("extract_ops_since", lambda k: k.extract_ops_since(), lambda k: k.extract_ops_since("abc")),
    ("apply_ops", lambda k: k.apply_ops([]), lambda k: k.apply_ops(1)),
    ("get_peer_watermark", lambda k: k.get_peer_watermark("p"), lambda k: k.get_peer_watermark(1)),
    ("set_peer_watermark", lambda k: k.set_peer_watermark("p", b"x", "o"), lambda k: k.set_peer_watermark("p", "x", "o")),
    ("relate", lambda k: k.relate("A", "B"), lambda k: k.relate("A", "B", weight="x")),
    ("get_edges", lambda k: k.get_edges("A"), lambda k: k.get_edges(1)),
    ("search_entities", lambda k: k.search_entities(), lambda k: k.search_entities(limit=-1.0)),
    ("link_memory_entity", lambda k: k.link_memory_entity("r", "A"), lambda k: k.link_memory_entity("r", 1)),
    ("backfill_memory_entities", lambda k: k.backfill_memory_entities(), lambda k: k.backfill_memory_entities(1)),
]


@pytest.mark.parametrize("valid, wrong", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_type_errors_come_before_the_closed_check(valid, wrong):
    k = open_engine()
    k.close()
    with pytest.raises(TypeError):
        wrong(k)
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        valid(k)


def test_every_method_of_the_groups_has_a_closed_call():
    covered = {c[0] for c in CALLS}
    assert [g[0] for g in GROUPS if g[0] not in covered] == []

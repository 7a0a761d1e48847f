"""A coding assistant's memory over one working session.

Opens a database file in a temporary folder with the built-in embedder,
records what an assistant learns while helping a developer for an afternoon
(preferences, project facts, decisions, tool results, a mistake and its
correction), then asks it questions the way the assistant would before its
next answer, and prints what comes back.

Run it with `make demo`, or `python examples/demo.py` once the module is
installed.
"""

import os
import tempfile
import textwrap

import _keldarium_native as kd

NS = "assistant"

# What the assistant noted, in the order it happened:
# (text, memory type, importance, valence, domain, source)
SESSION = [
    ('Maya is the lead developer of the Larkspur billing service.',
     'semantic', 0.6, 0.1, 'people', 'user'),
    ('Maya prefers small pull requests with one concern each.',
     'semantic', 0.6, 0.1, 'people', 'user'),
    ('Maya writes Python with type hints everywhere and runs mypy in strict mode.',
     'semantic', 0.5, 0.0, 'people', 'user'),
    ('Maya uses Neovim with the pyright language server.',
     'semantic', 0.5, 0.0, 'people', 'user'),
    ('Maya dislikes being asked to confirm trivial renames; just do them.',
     'semantic', 0.5, -0.1, 'people', 'user'),
    ('Larkspur is a FastAPI service that talks to PostgreSQL 15 through SQLAlchemy 2.',
     'semantic', 0.6, 0.0, 'project', 'user'),
    ("Larkspur's tests run with pytest; the slow integration suite is marked 'integration'.",
     'procedural', 0.5, 0.0, 'project', 'tool'),
    ("To run only the fast tests: pytest -m 'not integration'.",
     'procedural', 0.6, 0.0, 'project', 'tool'),
    ('Deployments go through GitHub Actions to a Kubernetes cluster in eu-west-1.',
     'semantic', 0.6, 0.0, 'project', 'user'),
    ('Release 2.4 of Larkspur is planned for Thursday, after the invoice rounding fix lands.',
     'episodic', 0.6, 0.1, 'project', 'user'),
    ('Invoices were rounding half-cents down; customers in Sweden were undercharged.',
     'episodic', 0.6, -0.2, 'project', 'user'),
    ('Found the cause: money amounts were floats; switched to Decimal with ROUND_HALF_EVEN.',
     'episodic', 0.6, 0.1, 'project', 'tool'),
    ('The rounding fix is in pull request #482, reviewed and approved by Maya.',
     'episodic', 0.6, 0.2, 'project', 'tool'),
    ('The staging deploy failed: the migration 0042 locked the invoices table for four minutes.',
     'episodic', 0.6, -0.2, 'project', 'tool'),
    ('Fixed the migration by adding the index concurrently and splitting the backfill into batches of 5000.',
     'episodic', 0.6, 0.2, 'project', 'tool'),
    ('We decided to keep PostgreSQL rather than move reporting to ClickHouse this quarter.',
     'semantic', 0.6, 0.0, 'decisions', 'user'),
    ('Reason for staying on PostgreSQL: the reporting load is under 50 queries a minute.',
     'semantic', 0.5, 0.0, 'decisions', 'user'),
    ('Maya asked to avoid adding new dependencies without discussing them first.',
     'semantic', 0.6, -0.0, 'people', 'user'),
    ('The assistant suggested pandas for the CSV export; Maya declined, the csv module is enough.',
     'episodic', 0.6, -0.1, 'decisions', 'user'),
    ('CSV export endpoint: GET /invoices/export?month=YYYY-MM streams rows with the csv module.',
     'semantic', 0.5, 0.1, 'project', 'tool'),
    ("Sentry reported a KeyError 'currency' in the webhook handler for legacy customers.",
     'episodic', 0.6, -0.1, 'project', 'tool'),
    ('Legacy customers have no currency column set; default them to EUR in the webhook handler.',
     'semantic', 0.5, 0.0, 'project', 'user'),
    ('Maya is on holiday next week; Jonas covers code review while she is away.',
     'episodic', 0.6, 0.0, 'people', 'user'),
    ('Jonas prefers review comments as suggestions he can apply in one click.',
     'semantic', 0.5, 0.1, 'people', 'user'),
    ("The on-call rotation is in PagerDuty; the billing team's schedule is 'billing-primary'.",
     'semantic', 0.5, 0.0, 'project', 'user'),
    ('Maya was pleased that the rounding bug was found before the release.',
     'episodic', 0.4, 0.2, 'people', 'user'),
    ('Coverage of the invoices module rose from 71% to 88% after the new rounding tests.',
     'episodic', 0.5, 0.1, 'project', 'tool'),
    ("Use 'make lint' before pushing: it runs ruff, black --check and mypy.",
     'procedural', 0.5, 0.0, 'project', 'tool'),
]

QUESTIONS = [
    "Why did the staging deployment fail?",
    "What does Maya expect from pull requests?",
    "When is the next release and what is it waiting for?",
    "Should I add pandas to the project?",
    "Who reviews code while Maya is away?",
    "How do I run the quick tests?",
]


def show(title, hits):
    print(f"\n{title}")
    if not hits:
        print("    (nothing recalled)")
    for rank, hit in enumerate(hits, 1):
        lines = textwrap.wrap(hit["text"], width=76)
        print(f"  {rank}. {lines[0]}")
        for line in lines[1:]:
            print(f"     {line}")
        why = ", ".join(hit["why_retrieved"][:3])
        print(f"     score {hit['score']:.3f} · {hit['type']} · {hit['domain']} · {why}")


def main():
    folder = tempfile.mkdtemp(prefix="keldarium-demo-")
    path = os.path.join(folder, "assistant.db")
    db = kd.Keldarium.with_default(path)
    print(f"Memory file: {path}")

    rids = []
    for text, memory_type, importance, valence, domain, source in SESSION:
        rids.append(
            db.record(
                text,
                memory_type=memory_type,
                importance=importance,
                valence=valence,
                namespace=NS,
                domain=domain,
                source=source,
            )
        )

    # A few notes arrive together at the end of the session.
    rids += db.record_batch(
        [
            {"text": "Next session: write the release notes for Larkspur 2.4.", "importance": 0.7,
             "namespace": NS, "domain": "project", "memory_type": "episodic"},
            {"text": "Maya wants the release notes to mention the Swedish invoice correction.", "importance": 0.6,
             "namespace": NS, "domain": "people"},
        ]
    )
    by_text = {text: rid for (text, *_), rid in zip(SESSION, rids)}
    # The assistant mis-heard a detail and corrects it in place; the old text
    # stays in the memory's history.
    editor = by_text["Maya uses Neovim with the pyright language server."]
    db.correct(editor, "Maya corrected it: she moved to Helix last month",
               new_text="Maya uses the Helix editor with the pyright language server.")
    # And one note turns out to be stale and is forgotten.
    db.forget(by_text["The on-call rotation is in PagerDuty; the billing team's schedule is 'billing-primary'."])

    stats = db.stats(NS)
    print(f"Recorded {len(rids)} memories; {stats['active_memories']} active, "
          f"{stats['tombstoned_memories']} forgotten.")

    for question in QUESTIONS:
        show(question, db.recall(question, top_k=3, namespace=NS))

    # The query builder, narrowed to one domain.
    show("Which decisions did we take? (decisions only)",
         db.query("what did we decide", top_k=3, namespace=NS, domain="decisions"))

    print("\nHistory of the editor note:")
    for revision in db.history(editor):
        print(f"  revision {revision['revision_num']}: was {revision['prior_text']!r}")
        print(f"    reason: {revision['reason']}")
    print(f"  now: {db.get(editor)['text']!r}")

    head = db.chain_head(NS)
    print(f"\nLatest note of the session: {head['text']}")

    db.close()
    print(f"\nThe memory file stays at {path} for a look with any SQLite tool.")


if __name__ == "__main__":
    main()

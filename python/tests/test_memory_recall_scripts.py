"""Recall by the words of texts as people write them beyond plain English: a
word typed with combining accents (decomposed, as some keyboards and file
systems write it) finds the text that holds it precomposed, and the other way
round, for Latin, Greek, Cyrillic, Vietnamese and Hangul alike; a private-use glyph stays inside its word; a query or a text that the
embedder can make nothing of (an all-zero vector) is still found by its
words, and by its whole text or a part of it where it has no word the index
keeps or the engine encrypts; and a name written decomposed is the entity of its precomposed
spelling."""

import time
import unicodedata

import pytest

import _keldarium_native as native

from memory_support import rows

FILLER = [
    "The quarterly report is due on Friday afternoon.",
    "We moved the standup to half past nine.",
    "The printer on the third floor jams on thick paper.",
    "Lunch options near the office are limited on Mondays.",
    "The new intern starts next week in the design team.",
    "Backups run every night at two in the morning.",
    "The client asked for a cheaper hosting plan.",
    "Parking passes must be renewed before January.",
    "The wifi password changes every month.",
    "Our budget review slipped by two weeks.",
    "The conference room projector needs a new cable.",
    "Travel expenses are reimbursed within ten days.",
]


def nfd(text):
    return unicodedata.normalize("NFD", text)


def nfc(text):
    return unicodedata.normalize("NFC", text)


def keyword_hit(db, query, rid, top_k=5):
    for r in db.recall(query, top_k=top_k, skip_reinforce=True):
        if r["rid"] == rid:
            return "keyword_match" in r["why_retrieved"]
    return False


# (stored text, query): each as written, the stored text and the query in
# different normal forms, so a mismatch between how the index reads a word
# and how the query is cut shows.
FORM_CASES = [
    ("Frau Müller übernimmt die Führung des Projekts", nfd("Müller")),
    ("Frau Müller übernimmt die Führung des Projekts", nfd("FÜHRUNG")),
    (nfd("Herr Schröder bestätigte den Vertrag"), "Schröder"),
    (nfd("Herr Schröder bestätigte den Vertrag"), nfd("bestätigte")),
    # Two accents on one letter: the index keeps the precomposed letter whole.
    ("Tiếng Việt có nhiều dấu thanh", nfd("dấu")),
    (nfd("Tiếng Việt có nhiều dấu thanh"), nfd("Tiếng")),
    # Query syntax around a decomposed word.
    ("Frau Müller übernimmt die Führung des Projekts", '"' + nfd("Müller") + ' AND (Projekts'),
    # A private-use glyph (an icon font's) inside a word.
    ("The prompt shows \ue0b0branch\ue0b0 in green", "\ue0b0branch\ue0b0"),
    # The sharp s, written "ss" in capitals, in Switzerland and without the key.
    ("Die Straße am Hafen bleibt wegen Bauarbeiten gesperrt", "STRASSE"),
    ("Die Strasse am Hafen bleibt wegen Bauarbeiten gesperrt", "Straße"),
    # Fullwidth letters and digits (as an input method for Japanese or Chinese
    # types them) and a typeset ligature, against the plain letters stored.
    ("The nightly AWS backup finished after 45 minutes", "\uff21\uff37\uff33"),
    ("The nightly AWS backup finished after 45 minutes", "\uff14\uff15"),
    ("The file server restarted at noon", "\ufb01le"),
]


@pytest.fixture(scope="module")
def forms_store(tmp_path_factory):
    db = native.Keldarium.with_default(str(tmp_path_factory.mktemp("forms") / "forms.db"))
    for text in FILLER:
        db.record(text)
    rids = {text: db.record(text) for text in dict.fromkeys(t for t, _ in FORM_CASES)}
    yield db, rids
    db.close()


@pytest.mark.parametrize("stored,query", FORM_CASES, ids=[ascii(q) for _, q in FORM_CASES])
def test_a_word_is_found_whichever_form_it_is_written_in(forms_store, stored, query):
    db, rids = forms_store
    assert keyword_hit(db, query, rids[stored]), (stored, query)


# (text, word of it): scripts whose accented letters the index keeps whole
# when precomposed but reads as the bare base letter (or, for Hangul, as
# other letters) when decomposed.
SCRIPT_WORDS = [
    ("Η συνάντηση για τον προϋπολογισμό μεταφέρθηκε στην Πέμπτη", "προϋπολογισμό"),
    ("Η συνάντηση για τον προϋπολογισμό μεταφέρθηκε στην Πέμπτη", "Πέμπτη"),
    ("Завтра мой коллега уедет в командировку", "мой"),
    ("Ёлка стоит в углу большой комнаты", "Ёлка"),
    ("Người dùng muốn đổi mật khẩu", "khẩu"),
    ("Tiếng Việt có nhiều dấu thanh", "Tiếng"),
    ("파일 스트림 갯수 확인", "갯수"),
]
FORMS = [("NFC", "NFC"), ("NFC", "NFD"), ("NFD", "NFC"), ("NFD", "NFD")]


@pytest.fixture(scope="module")
def scripts_store(tmp_path_factory):
    db = native.Keldarium.with_default(str(tmp_path_factory.mktemp("scripts") / "scripts.db"))
    for text in FILLER:
        db.record(text)
    rids = {(text, form): db.record(unicodedata.normalize(form, text))
            for text in dict.fromkeys(t for t, _ in SCRIPT_WORDS) for form in ("NFC", "NFD")}
    yield db, rids
    db.close()


@pytest.mark.parametrize("stored_form,query_form", FORMS, ids=[f"{s}-text-{q}-query" for s, q in FORMS])
@pytest.mark.parametrize("text,word", SCRIPT_WORDS, ids=[w for _, w in SCRIPT_WORDS])
def test_every_form_of_a_word_finds_every_form_of_the_text(scripts_store, text, word, stored_form, query_form):
    db, rids = scripts_store
    assert keyword_hit(db, unicodedata.normalize(query_form, word), rids[(text, stored_form)], top_k=10)


class ZeroForSome:
    """A host embedder that knows no word of the texts in `unknown` (an
    all-zero vector, as an embedder gives for a script or symbols outside its
    vocabulary), gives the texts in `apart` the last axis, and spreads every
    other text over the rest with a small share of the last axis: a little
    nearer to an `apart` query than an unknown text, and still far from it."""

    def __init__(self, unknown, apart, dim=8):
        self.unknown, self.apart, self.dim = set(unknown), set(apart), dim

    def encode(self, text):
        v = [0.0] * self.dim
        if text in self.apart:
            v[-1] = 1.0
        elif text not in self.unknown:
            v[sum(map(ord, text)) % (self.dim - 1)] = 1.0
            v[len(text) % (self.dim - 1)] += 0.5
            v[-1] = 0.1
        return v


# (stored text, query, why the hit is tagged): the query's vector, the
# stored text's or both are all zeros, so similarity says nothing of meaning
# and the words alone must find the memory. "just" is a stop word of the
# keyword stage but not of the cold pass. With a query of the last axis every
# other memory is nearer than the unknown one, so the vector stage never
# holds it and only the words can bring it.
ZERO_CASES = [
    ("파일 스트림 갯수 확인 after the import", "갯수", "keyword_match"),
    ("파일 스트림 갯수 확인", "갯수 확인", "keyword_match"),
    ("파일 스트림 갯수 확인", "check the 갯수 of streams", "keyword_match"),
    ("🚀 just shipped", "just", "cold_memory"),
]


@pytest.mark.parametrize("stored,query,why", ZERO_CASES, ids=[c[1] for c in ZERO_CASES])
def test_words_find_what_the_embedder_knows_nothing_of(tmp_path, stored, query, why):
    embedder = ZeroForSome(["갯수", "갯수 확인", "파일 스트림 갯수 확인", "🚀 just shipped"],
                           ["check the 갯수 of streams", "just"])
    db = native.Keldarium(str(tmp_path / "zero.db"), 8, embedder)
    try:
        # More memories than the vector stage fetches for three results, so
        # that an all-zero query's arbitrary vector candidates rarely hold the
        # memory by chance.
        for i in range(12):
            for text in FILLER:
                db.record(f"{text} (note {i})")
        rid = db.record(stored)
        assert not any(embedder.encode(query)) or not any(embedder.encode(stored))
        hits = {r["rid"]: r["why_retrieved"] for r in db.recall(query, top_k=3, skip_reinforce=True)}
        assert rid in hits and why in hits[rid], hits.get(rid)
    finally:
        db.close()


def wait_materialized(db):
    deadline = time.monotonic() + 60
    while rows(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0") != [(0,)]:
        assert time.monotonic() < deadline, "extraction did not finish"
        time.sleep(0.01)


# Names whose letters change length or form with their case. A search folds
# both sides fully, so any case of any letter finds the name, typed composed
# or decomposed; the stored names stay as they were given.
FOLDED_NAMES = ["Straße", "İstanbul", "ΣΊΣΥΦΟΣ", "Οδυσσέας", "Zoë Dubois", "Istanbul Road"]
FOLDED_SEARCHES = [
    ("STRASSE", {"Straße"}),
    ("strasse", {"Straße"}),
    ("straße", {"Straße"}),
    ("strase", set()),
    ("istanbul", {"İstanbul", "Istanbul Road"}),
    ("İSTANBUL", {"İstanbul", "Istanbul Road"}),
    (nfd("İstanbul"), {"İstanbul", "Istanbul Road"}),
    ("σίσυφοσ", {"ΣΊΣΥΦΟΣ"}),
    ("σίσυφος", {"ΣΊΣΥΦΟΣ"}),
    ("ΟΔΥΣ", {"Οδυσσέας"}),
    (nfd("ZOË"), {"Zoë Dubois"}),
    ("zoe", set()),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_entity_search_folds_case_fully(encrypted):
    db = native.Keldarium(":memory:", 64, None, bytes(range(32)) if encrypted else None)
    try:
        for name, other in zip(FOLDED_NAMES, FOLDED_NAMES[1:] + FOLDED_NAMES[:1]):
            db.relate(name, other, "knows")
        kinds = {e["name"]: e["entity_type"] for e in db.search_entities()}
        assert sorted(kinds) == sorted(FOLDED_NAMES)
        for pattern, names in FOLDED_SEARCHES:
            assert {e["name"] for e in db.search_entities(pattern)} == names, ascii(pattern)
            for kind in set(kinds.values()):
                assert {e["name"] for e in db.search_entities(pattern, entity_type=kind)} == {
                    n for n in names if kinds[n] == kind}, ascii(pattern)
    finally:
        db.close()


def test_a_name_written_decomposed_is_the_entity_of_its_precomposed_spelling():
    db = native.Keldarium.with_default(":memory:")
    try:
        first = db.record("Jürgen Müller works at Siemens in München.")
        second = db.record(nfd("Jürgen Müller met Zoë Dubois in Zürich."))
        wait_materialized(db)
        names = {e["name"] for e in db.search_entities()}
        assert {"Jürgen Müller", "Zoë Dubois", "Zürich"} <= names
        # No entity cut at an accent ("Ju", "Mu"), none spelled decomposed.
        assert all(name == nfc(name) for name in names), names
        assert not names & {"Ju", "Mu", "Zoe", "Zu"}, names
        linked = rows(db, "SELECT DISTINCT me.memory_rid FROM memory_entities me WHERE me.entity_name = ?1",
                      ("Jürgen Müller",))
        assert {r for (r,) in linked} == {first, second}
        # The entity's own methods find it by its name typed decomposed, in
        # any case for a search.
        for pattern in ("Müller", nfd("Müller"), nfd("MÜLLER"), nfd("zoë")):
            assert {e["name"] for e in db.search_entities(pattern)} & {"Jürgen Müller", "Zoë Dubois"}, ascii(pattern)
        db.relate("Jürgen Müller", "Zürich", "lives_in")
        typed = nfd("Jürgen Müller")
        assert db.entity_profile(typed) == db.entity_profile("Jürgen Müller")
        assert db.entity_profile(typed)["mention_count"] == 2
        assert db.relationship_depth(typed) == db.relationship_depth("Jürgen Müller")
        assert db.get_edges(typed) == db.get_edges("Jürgen Müller") != []
        # A relation stated with names typed decomposed joins the entities
        # the text named; a name no entity bears yet is stored composed too.
        db.relate(nfd("Zoë Dubois"), typed, "knows")
        db.relate(nfd("Renée Faure"), nfd("Zürich"), "lives_in")
        names = {e["name"] for e in db.search_entities()}
        assert all(name == nfc(name) for name in names) and "Renée Faure" in names, names
        assert {(e["src"], e["dst"]) for e in db.get_edges("Zoë Dubois")} >= {("Zoë Dubois", "Jürgen Müller")}
        assert {(e["src"], e["dst"]) for e in db.get_edges(nfd("Renée Faure"))} == {("Renée Faure", "Zürich")}
        # The graph finds both memories by the name, typed either way.
        for query in ("Jürgen Müller", nfd("Jürgen Müller")):
            hits = db.recall(query, top_k=5, skip_reinforce=True)
            via = {r["rid"] for r in hits if any(w.startswith("graph-connected via") for w in r["why_retrieved"])}
            assert {first, second} <= via | {r["rid"] for r in hits}, query
    finally:
        db.close()


# Texts of which the built-in embedder knows no word, so that the text and a
# query of it share the all-zero vector: symbols only, a script its
# vocabulary lacks, full-width letters. Only the emoji have no word the
# full-text index keeps, and an engine that encrypts keeps no words at all.
UNKNOWN_TEXTS = ["🎉🎂🎈", "ฉันชอบกินข้าวผัดกับไก่", "ＡＰＩ ｋｅｙ ｒｏｔａｔｅｄ"]


def write(db, road, text, **kwargs):
    if road == "record":
        return db.record(text, **kwargs)
    return db.record_batch([dict(text=text, **kwargs)])[0]


@pytest.mark.parametrize("road", ["record", "record_batch"])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_text_the_embedder_knows_nothing_of_is_found_by_itself_and_its_parts(tmp_path, encrypted, road):
    path = str(tmp_path / "unknown.db")
    key = bytes(range(32)) if encrypted else None
    db = native.Keldarium(path, 64, None, key)
    try:
        rids = {text: write(db, road, text) for text in UNKNOWN_TEXTS}
        other = write(db, road, "🎉🎂🎈", namespace="elsewhere")
        # Newer memories, more than the vector stage fetches for three
        # results: an all-zero query's vector candidates are arbitrary ones,
        # and among equals the newest come first.
        for i in range(20):
            db.record_batch([{"text": f"{text} (note {i})"} for text in FILLER])
        assert not any(any(db.embed(text)) for text in UNKNOWN_TEXTS + ["🎂", "ข้าวผัด"])
        for reopened in (False, True):
            if reopened:
                db.close()
                db = native.Keldarium(path, 64, None, key)
            for text, rid in rids.items():
                first = db.recall(text, top_k=3, skip_reinforce=True, namespace="default")[0]
                assert (first["rid"], first["text"]) == (rid, text), (ascii(text), reopened)
                assert rid in [r["rid"] for r in db.recall_text(text, 3)], (ascii(text), reopened)
            # A part of such a text finds it too.
            for part, text in (("🎂", "🎉🎂🎈"), ("ข้าวผัด", UNKNOWN_TEXTS[1])):
                found = [r["rid"] for r in db.recall(part, top_k=3, skip_reinforce=True, namespace="default")]
                assert rids[text] in found, (ascii(part), reopened)
            # The filters hold for what the text found.
            found = [r["rid"] for r in db.recall("🎉🎂🎈", top_k=3, skip_reinforce=True, namespace="elsewhere")]
            assert found[0] == other and rids["🎉🎂🎈"] not in found
            found = [r["rid"] for r in db.recall_text("🎉🎂🎈", 3, namespace="default")]
            assert rids["🎉🎂🎈"] in found and other not in found
    finally:
        db.close()


# (stored text, query, a neighbour that holds the query's pieces apart): an
# identifier, a version, an address, a path or a word of symbols is found by
# its whole spelling, first and as a keyword match, and the neighbour is no
# keyword match of it. Versions and addresses are mostly one-digit pieces,
# which alone are no words to seek.
IDENTIFIER_CASES = [
    ("We pinned libfoo to 2.3.1 after the crash in staging.", "2.3.1",
     "Release 2 of the parser fixed 3 bugs and 1 leak."),
    ("The replica database listens on 10.0.3.17 behind the firewall.", "10.0.3.17",
     "Batch 10 ran 3 times; job 17 failed at step 0."),
    ("The orders table is keyed by user_id and order_ts.", "user_id",
     "Every user picks a display name; the id column holds a uuid."),
    ("The keldarium-core crate failed to build on arm64.", "keldarium-core",
     "The core of keldarium prints a banner on start."),
    ("Send the invoices to billing.team@acme-corp.example each month.", "billing.team@acme-corp.example",
     "The billing team at acme corp sends an example invoice."),
    # Words of one letter and symbols, which the index keeps nothing of but
    # the letter; ASCII letter case aside.
    ("We rewrote the billing service in C# last year.", "c#",
     "The C compiler warns about # pragmas in the header."),
    ("The legacy parser is written in C++ with templates.", "C++",
     "Grade C + extra credit went to the parser project."),
    ("The hallway thermostat is set to 21°C at night.", "°C",
     "Room C on the hallway is 21 degrees at night."),
]


@pytest.fixture(scope="module")
def identifier_store(tmp_path_factory):
    db = native.Keldarium.with_default(str(tmp_path_factory.mktemp("identifiers") / "identifiers.db"))
    for text in FILLER:
        db.record(text)
    rids = {}
    for stored, _, neighbour in IDENTIFIER_CASES:
        rids[stored] = db.record(stored)
        rids[neighbour] = db.record(neighbour)
    yield db, rids
    db.close()


@pytest.mark.parametrize("stored,query,neighbour", IDENTIFIER_CASES, ids=[c[1] for c in IDENTIFIER_CASES])
def test_an_identifier_finds_the_memory_that_holds_it_whole(identifier_store, stored, query, neighbour):
    db, rids = identifier_store
    found = db.recall(query, top_k=5, skip_reinforce=True)
    assert found[0]["rid"] == rids[stored], [r["text"] for r in found]
    assert "keyword_match" in found[0]["why_retrieved"]
    assert not keyword_hit(db, query, rids[neighbour])


# (stored text, a word of it): scripts written without spaces between words,
# and Korean, whose words carry their particles. The index holds a run of such
# text as one word, so the word alone is none of its words; the embedder knows
# each of these words (their vectors are not all zeros).
UNSPACED_CASES = [
    ("我昨天在北京的咖啡馆里见到了王小明。", "北京"),
    ("我昨天在北京的咖啡馆里见到了王小明。", "王小明"),
    ("上海的地铁早上非常拥挤。", "地铁"),
    ("東京タワーは夜になるととても綺麗に光ります。", "東京"),
    ("会議は来週の火曜日に延期されました。", "火曜日"),
    ("田中さんは大阪支社に転勤しました。", "大阪"),
    ("서울의 겨울은 매우 춥습니다.", "서울"),
    ("김민수 씨는 내일 부산으로 출장을 갑니다.", "부산"),
]


@pytest.fixture(scope="module")
def unspaced_store(tmp_path_factory):
    db = native.Keldarium.with_default(str(tmp_path_factory.mktemp("unspaced") / "unspaced.db"))
    for text in FILLER:
        db.record(text)
    rids = {text: db.record(text) for text in dict.fromkeys(t for t, _ in UNSPACED_CASES)}
    # The same texts elsewhere: the call's namespace holds for what the text
    # itself finds.
    elsewhere = {db.record(text, namespace="elsewhere") for text in rids}
    yield db, rids, elsewhere
    db.close()


@pytest.mark.parametrize("text,word", UNSPACED_CASES, ids=[w for _, w in UNSPACED_CASES])
def test_a_word_inside_unspaced_text_is_a_keyword_match(unspaced_store, text, word):
    db, rids, elsewhere = unspaced_store
    assert any(db.embed(word))
    assert keyword_hit(db, word, rids[text])
    found = [r["rid"] for r in db.recall(word, top_k=20, skip_reinforce=True, namespace="default")]
    assert rids[text] in found and not elsewhere & set(found)

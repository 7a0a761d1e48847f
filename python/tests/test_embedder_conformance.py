"""Conformance of the engine's static-embedding runtime with the published one.

The C++ runtime (driven through the test helper `embed_cli`, which prints its
token ids and vectors as JSON) must give the same token ids as the
`tokenizers` package and the same vectors as model2vec's `StaticModel.encode`
on the same model folder, over a varied corpus: accents, CJK, emoji,
punctuation runs, scripts of many kinds, special-token texts, very long and
empty texts, and random code points. Both packages are references for the
tests only; nothing is installed here, and the tests skip without them.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
tokenizers = pytest.importorskip("tokenizers")
model2vec = pytest.importorskip("model2vec")

ROOT = Path(__file__).resolve().parents[2]
CARRIED_MODEL = ROOT / "core" / "resources" / "potion-2M"
MIN_COSINE = 0.9999


def find_cli() -> Path | None:
    env = os.environ.get("KELDARIUM_EMBED_CLI")
    if env:
        return Path(env)
    for build in sorted(ROOT.glob("build*")):
        cand = build / "core" / "tests" / "embed_cli"
        if cand.is_file():
            return cand
    return None


@pytest.fixture(scope="module")
def cli() -> Path:
    path = find_cli()
    if path is None or not path.is_file():
        pytest.skip("embed_cli is not built (set KELDARIUM_EMBED_CLI)")
    return path


def run_cli(cli: Path, mode: str, target: Path, texts: list[str]) -> dict:
    proc = subprocess.run(
        [str(cli), mode, str(target)],
        input=json.dumps(texts).encode(),
        capture_output=True,
        check=False,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return json.loads(proc.stdout)


# --------------------------------------------------------------------- corpus

WORDS = (
    "the memory agent recall stored fact user prefers tea morning meeting tomorrow project deadline "
    "database engine vector index search embedding token running unbelievable internationalisation "
    "photosynthesis Keldarium GPU CPU API JSON naïve café résumé Ångström Øresund façade jalapeño "
    "straße Übermensch İstanbul ΣΟΦΙΑ σοφός Москва привет مرحبا שלום नमस्ते สวัสดี こんにちは カタカナ "
    "東京 北京大学 서울 안녕하세요 ﬁnance ＡＢＣ１２３ x² ½ ① Ⅻ e\u0301 n\u0303 ǅ ẞ ß"
).split()
PUNCT = list("!?.,;:-—–…“”‘’«»¡¿()[]{}<>/\\|@#$%^&*_+=~`'\"、。・「」【】『』") + ["...", "?!", "---", "!!!", "⹝", "؝"]
EMOJI = ["😀", "🫠", "👍🏽", "👩‍💻", "🇫🇷", "❤️", "🧑‍🤝‍🧑", "✨", "🥲", "🔥🔥🔥", "☕"]
SPECIAL = ["[CLS]", "[SEP]", "[MASK]", "[PAD]", "[UNK]", "##ing", "[unused1]"]
SPACES = [" ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u200b", "\u2028", "\ufeff"]
BLOCKS = [
    (0x20, 0x7E), (0xA0, 0x24F), (0x300, 0x36F), (0x370, 0x3FF), (0x400, 0x4FF), (0x590, 0x6FF),
    (0x900, 0x97F), (0xE00, 0xE7F), (0x1100, 0x11FF), (0x1E00, 0x1FFF), (0x2000, 0x2BFF),
    (0x2E00, 0x2E7F), (0x3000, 0x30FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3),
    (0xE000, 0xE0FF), (0xF900, 0xFAFF), (0xFB00, 0xFFFD), (0x10000, 0x1007F), (0x1F300, 0x1FAFF),
    (0x20000, 0x2A6DF), (0xE0000, 0xE007F), (0x0, 0x1F), (0x7F, 0x9F),
]


def random_codepoints(rng: random.Random, n: int) -> str:
    out = []
    for _ in range(n):
        lo, hi = rng.choice(BLOCKS)
        out.append(chr(rng.randint(lo, hi)))
    return "".join(out)


def make_corpus(n: int = 2400, seed: int = 20240611) -> list[str]:
    rng = random.Random(seed)
    texts = ["", " ", "\n\t ", "a", "A.", "[CLS] hello [SEP]", "hello[MASK]world", "##ing", "x" * 150]
    for i in range(n):
        kind = i % 8
        if kind == 0:  # sentences
            texts.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 25))))
        elif kind == 1:  # words glued with punctuation runs and emoji
            parts = []
            for _ in range(rng.randint(1, 15)):
                parts.append(rng.choice(WORDS + PUNCT + EMOJI))
                if rng.random() < 0.4:
                    parts.append(rng.choice(PUNCT) * rng.randint(1, 4))
            texts.append("".join(parts) if rng.random() < 0.5 else " ".join(parts))
        elif kind == 2:  # random code points
            texts.append(random_codepoints(rng, rng.randint(1, 40)))
        elif kind == 3:  # mixed spacing and special-token texts
            parts = [rng.choice(WORDS + SPECIAL + EMOJI) for _ in range(rng.randint(1, 12))]
            texts.append("".join(p + rng.choice(SPACES) for p in parts))
        elif kind == 4:  # case and accents
            w = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))
            texts.append(w.upper() if rng.random() < 0.5 else w.title())
        elif kind == 5:  # numbers, code, addresses
            texts.append(
                rng.choice(["x = f(%d) + %d;", "see https://example.invalid/a?b=%d&c=%d", "%d.%d%%", "v%d.%d-rc"])
                % (rng.randint(0, 99999), rng.randint(0, 999))
            )
        elif kind == 6:  # long texts, past the length limit in tokens and characters
            if i % 48 == 6:
                texts.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(600, 1500))))
            else:
                texts.append("".join(rng.choice(WORDS + PUNCT) for _ in range(rng.randint(30, 200))))
        else:  # very long single "words" and unknown-heavy texts
            texts.append("".join(rng.choice(EMOJI + PUNCT + ["a", "é", "東"]) for _ in range(rng.randint(1, 130))))
    return texts


CORPUS = make_corpus()


# ------------------------------------------------------------------- helpers

def reference_model_ids(model, texts: list[str]) -> list[list[int]]:
    """Ids as StaticModel.encode uses them: the character cut, then tokenize."""
    limit = model.max_length
    if limit is not None:
        texts = [t[: limit * model.median_token_length] for t in texts]
    model._set_max_length_in_tokenizer(limit)
    return model.tokenize(texts)


def assert_vectors_match(ours: np.ndarray, ref: np.ndarray, texts: list[str]) -> float:
    assert ours.shape == ref.shape
    n_ours = np.linalg.norm(ours, axis=1)
    n_ref = np.linalg.norm(ref, axis=1)
    zero = (n_ref == 0) | (n_ours == 0)
    np.testing.assert_array_equal(n_ours == 0, n_ref == 0)
    cos = (ours[~zero] * ref[~zero]).sum(axis=1) / (n_ours[~zero] * n_ref[~zero])
    worst = int(np.argmin(cos)) if len(cos) else None
    if worst is not None:
        idx = np.flatnonzero(~zero)[worst]
        assert cos[worst] >= MIN_COSINE, f"cosine {cos[worst]} for text {texts[idx]!r}"
        np.testing.assert_allclose(n_ours[~zero], n_ref[~zero], rtol=1e-4)
    return float(cos.min()) if len(cos) else 1.0


def assert_ids_equal(ours: list[list[int]], ref: list[list[int]], texts: list[str]) -> None:
    for text, a, b in zip(texts, ours, ref):
        assert a == b, f"ids differ for {text!r}: ours {a[:20]} reference {b[:20]}"


# ---------------------------------------------------------- the carried model

def test_carried_model_matches_reference(cli):
    from tokenizers import Tokenizer

    assert len(CORPUS) >= 2000
    tok = Tokenizer.from_file(str(CARRIED_MODEL / "tokenizer.json"))
    tok.no_truncation()
    tok.no_padding()
    raw_ref = [e.ids for e in tok.encode_batch(CORPUS, add_special_tokens=False)]
    raw = run_cli(cli, "ids", CARRIED_MODEL / "tokenizer.json", CORPUS)["ids"]
    assert_ids_equal(raw, raw_ref, CORPUS)

    model = model2vec.StaticModel.from_pretrained(str(CARRIED_MODEL))
    ours = run_cli(cli, "embed", CARRIED_MODEL, CORPUS)
    assert_ids_equal(ours["ids"], reference_model_ids(model, CORPUS), CORPUS)
    ref = model.encode(CORPUS, use_multiprocessing=False)
    worst = assert_vectors_match(np.asarray(ours["vectors"], dtype=np.float64), ref.astype(np.float64), CORPUS)
    print(f"carried model: {len(CORPUS)} texts, token ids equal, lowest cosine {worst:.7f}")


# --------------------------------------------- trained Unigram + Metaspace

TRAIN_TEXTS = [
    "the quick brown fox jumps over the lazy dog",
    "memories are stored and recalled by agents every day",
    "a tokenizer splits text into pieces that a model knows",
    "Unigram models score every segmentation and keep the best one",
    "naïve café résumé façade jalapeño straße",
    "東京 と 大阪 は 日本 の 都市 です",
    "numbers like 12345 and 3.14159 appear too",
] * 20


def train_unigram(folder: Path, prepend_scheme: str, split: bool, normalizer) -> Path:
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers

    tok = Tokenizer(models.Unigram())
    if normalizer is not None:
        tok.normalizer = normalizer
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme=prepend_scheme, split=split)
    trainer = trainers.UnigramTrainer(
        vocab_size=180, special_tokens=["<unk>", "<pad>", "<mask>"], unk_token="<unk>", show_progress=False
    )
    tok.train_from_iterator(TRAIN_TEXTS, trainer=trainer)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "tokenizer.json"
    tok.save(str(path))
    return path


def write_model_folder(folder: Path, tokenizer_path: Path, normalize: bool, max_length) -> None:
    from safetensors.numpy import save_file
    from tokenizers import Tokenizer

    vocab = Tokenizer.from_file(str(tokenizer_path)).get_vocab()
    rng = np.random.default_rng(7)
    emb = rng.standard_normal((len(vocab), 16)).astype(np.float32)
    save_file({"embeddings": emb}, str(folder / "model.safetensors"))
    config = {"model_type": "model2vec", "hidden_dim": 16, "normalize": normalize}
    if max_length != "absent":
        config["max_length"] = max_length
    (folder / "config.json").write_text(json.dumps(config))
    (folder / "modules.json").write_text("[]")


UNIGRAM_CASES = [
    # name, prepend scheme, split, normaliser, normalize output, max_length
    ("always_split_nfkc", "always", True, "nfkc", True, "absent"),
    ("first_split_lower", "first", True, "lower", False, 64),
    ("never_nosplit", "never", False, None, True, None),
]


@pytest.mark.parametrize("name,scheme,split,norm,normalize,max_length", UNIGRAM_CASES, ids=[c[0] for c in UNIGRAM_CASES])
def test_trained_unigram_matches_reference(cli, tmp_path, name, scheme, split, norm, normalize, max_length):
    from tokenizers import Tokenizer, normalizers

    normalizer = {
        "nfkc": normalizers.NFKC(),
        "lower": normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(), normalizers.Lowercase()]),
        None: None,
    }[norm]
    folder = tmp_path / name
    path = train_unigram(folder, scheme, split, normalizer)
    texts = CORPUS[:600] + ["<mask> hidden", "a<unk>b", "  leading spaces", "ｆｕｌｌｗｉｄｔｈ"]

    tok = Tokenizer.from_file(str(path))
    raw_ref = [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)]
    assert_ids_equal(run_cli(cli, "ids", path, texts)["ids"], raw_ref, texts)

    write_model_folder(folder, path, normalize, max_length)
    model = model2vec.StaticModel.from_pretrained(str(folder))
    ours = run_cli(cli, "embed", folder, texts)
    assert_ids_equal(ours["ids"], reference_model_ids(model, texts), texts)
    ref = model.encode(texts, use_multiprocessing=False)
    assert_vectors_match(np.asarray(ours["vectors"], dtype=np.float64), ref.astype(np.float64), texts)

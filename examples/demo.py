"""Records a few memories with the built-in embedder and recalls them by meaning."""
import _keldarium_native as kd

print("imported _keldarium_native from", kd.__file__)

if hasattr(kd, "Keldarium"):
    db = kd.Keldarium.with_default(":memory:")
    for text in [
        "Alice prefers green tea in the morning.",
        "The deployment pipeline runs on Fridays.",
        "Bob is allergic to peanuts.",
    ]:
        db.record(text)
    for hit in db.recall("what does Alice like to drink?", top_k=2):
        print(f"{hit['score']:.3f}  {hit['text']}")
    db.close()
else:
    print("the engine class is not built yet; the module imports")

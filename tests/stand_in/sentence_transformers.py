"""A small stand-in for the sentence-embedding package, put first on sys.path by the embedding
tests. A model's name says how it behaves and its dimension, as "<kind>-<dimension>":

    plain      embeds every text as `embed(text, dimension)`
    fortran    as plain, but batches come back as a Fortran-ordered float64 array
    flat       batches come back flattened to one dimension
    short      batches come back one row short
    badencode  encode raises RuntimeError("encoder exploded")
    nodim      cannot tell its dimension
    broken     cannot be loaded: the constructor raises OSError
    slow       as plain, but loading takes a quarter of a second (letting other threads run)

Every construction and every encode call is recorded, for the tests to inspect.
"""
import time
from typing import Any

import numpy as np

constructed: list[str] = []
encode_calls: list[tuple[str, Any, dict[str, Any]]] = []  # (model name, sentences, options)


def embed(text: str, dimension: int) -> np.ndarray:
    """Counts of the text's characters folded into `dimension` slots: equal texts embed equally,
    and a text is nearest to itself."""
    vector = np.zeros(dimension, dtype=np.float32)
    for character in text:
        vector[ord(character) % dimension] += 1.0
    return vector


class SentenceTransformer:
    def __init__(self, model_name_or_path: str) -> None:
        constructed.append(model_name_or_path)
        self.name = model_name_or_path
        self.kind, _, dimension = model_name_or_path.rpartition("-")
        if self.kind == "broken":
            raise OSError(f"no such model: {model_name_or_path}")
        self.dimension = int(dimension)
        if self.kind == "slow":
            time.sleep(0.25)

    def get_sentence_embedding_dimension(self) -> int | None:
        return None if self.kind == "nodim" else self.dimension

    def encode(self, sentences: Any, **options: Any) -> np.ndarray:
        encode_calls.append((self.name, sentences, options))
        if self.kind == "badencode":
            raise RuntimeError("encoder exploded")
        if isinstance(sentences, str):
            return embed(sentences, self.dimension)
        batch = np.stack([embed(text, self.dimension) for text in sentences])
        if self.kind == "fortran":
            return np.asfortranarray(batch.astype(np.float64))
        if self.kind == "flat":
            return batch.reshape(-1)
        if self.kind == "short":
            return batch[:-1]
        return batch

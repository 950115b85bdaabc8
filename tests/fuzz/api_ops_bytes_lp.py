"""API fuzzer operations: encode/decode of every class and LP text."""
from __future__ import annotations


def install(fz):
    """Registers the operations through fz.register (fz is api_fuzz)."""

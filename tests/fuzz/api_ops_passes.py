"""API fuzzer operations: the pass manager, Python passes, pipelines and if-else passes."""
from __future__ import annotations


def install(fz):
    """Registers the operations through fz.register (fz is api_fuzz)."""

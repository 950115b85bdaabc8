"""API fuzzer operations: the QUBO, BQM and CQM translators and the solver-result translators."""
from __future__ import annotations


def install(fz):
    """Registers the operations through fz.register (fz is api_fuzz)."""

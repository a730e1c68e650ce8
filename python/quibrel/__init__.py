"""Quibrel: exact two-sample randomisation (permutation) tests.

    >>> import quibrel
    >>> r = quibrel.permutation_test([0.7, -1.6, -0.2], [1.9, 0.8, 1.1, 0.1], resamples=999)
    >>> r.pvalue, r.pvalue_ci

`permutation_test` gives the same numbers as the `quibrel` command for the
same inputs and options. The library's ten routines are here too, under their
own names, taking NumPy arrays; they check their arguments so that the
library is never called outside its limits.
"""
from ._routines import (CopieDonnees, DisposePtr, InitRan3, Melange, MemError, MoyenneSerie, MyNewHandle,
                        NewPtrClear, Ran3, StatistiqueTest, kMaxIndex)
from ._test import PermutationTestResult, permutation_test

__all__ = ["permutation_test", "PermutationTestResult", "CopieDonnees", "DisposePtr", "InitRan3", "Melange",
           "MemError", "MoyenneSerie", "MyNewHandle", "NewPtrClear", "Ran3", "StatistiqueTest", "kMaxIndex"]
__version__ = "1.0.0"

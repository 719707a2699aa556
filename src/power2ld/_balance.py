"""Which points the engine must integrate, and an order that gives every thread equal work.

The engine splits its points by static scheduling: with n points on T threads, q = n // T and
r = n % T, thread t < r takes the q + 1 consecutive points from t·(q + 1), thread t >= r the q
points from t·q + r. Each point's value depends only on the point, so any order gives the same
numbers.
"""

import math

import numpy as np

from ._core import BAND as MIN_BAND  # thinner bands are not integrated: the flux there is 1
from ._threads import MAX_THREADS  # the engine caps larger thread counts at this


def integrated_points(d, rprs):
    """Indices of the separations (1-D) whose band the engine integrates, as it decides: the
    others it gives exactly 1.0."""
    # A cheap, generous first cut keeps every d with d - rprs < 1 (and NaN); the engine's own
    # tests then run on those few.
    near = np.flatnonzero(~(d >= (1.0 + rprs) * (1.0 + 1e-12) + 1e-300))
    x_in, x_out = band(d[near], rprs)
    return near[(x_in < 1.0) & ~(x_out - x_in < MIN_BAND)]


def band(d, rprs):
    """Innermost and outermost radius the occulter covers (NaN separations give 0 and 1)."""
    return np.fmax(d - rprs, 0.0), np.fmin(d + rprs, 1.0)


# Taylor coefficients of Si(theta) = sum (-1)**k theta**(2k+1) / ((2k+1) (2k+1)!)
_SI_COEFFICIENTS = [(-1) ** k / ((2 * k + 1) * math.factorial(2 * k + 1)) for k in range(7)]


def _sine_integral(theta):
    """Si(theta) for 0 <= theta <= pi/2 (error below 1e-9)."""
    t2 = theta * theta
    total = np.zeros_like(theta)
    for c in reversed(_SI_COEFFICIENTS):
        total = total * t2 + c
    return total * theta


def ring_counts(d, rprs, fac):
    """About how many rings each point takes: the ring width is fac·acos(x), and
    the integral of dx / acos(x) is Si(pi/2) - Si(acos(x))."""
    x_in, x_out = band(d, rprs)
    rings = (_sine_integral(np.arccos(x_in)) - _sine_integral(np.arccos(x_out))) / fac
    return rings + 2.0  # the first and the last ring's calls, whatever the band


def balanced_order(cost, nthreads):
    """Permutation p such that, when the engine runs points cost[p] on `nthreads` threads, each
    thread's share has nearly the same total cost.

    Points are dealt heaviest first, one per thread per round, in alternating direction; the
    last, partial round goes to the threads that the static split gives one point more.
    """
    n = cost.size
    threads = max(1, min(int(nthreads), MAX_THREADS, n))
    q, r = divmod(n, threads)
    heaviest_first = np.argsort(-cost, kind="stable")
    rank = np.arange(n)
    rounds, seat = np.divmod(rank, threads)
    thread = np.where(rounds % 2 == 0, seat, threads - 1 - seat)
    thread = np.where(rounds == q, seat, thread)  # the partial round (empty when r == 0)
    start = np.where(thread < r, thread * (q + 1), thread * q + r)
    order = np.empty(n, dtype=np.intp)
    order[start + rounds] = heaviest_first
    return order

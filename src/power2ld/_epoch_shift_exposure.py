"""Integrated exposures with per-epoch transit times and the planet's light or the light-travel
time: the mean over [t - e/2, t + e/2] of F(t) = M(t - δ(t)), M the system model on the linear
ephemeris and δ the shift of _epoch_shift.

The exposure is cut where δ changes form: at the epochs' boundaries for a dark planet with the
delay (δ constant per epoch), at the windows' edges (the shift's knots) with the planet's light
(δ constant across a window, linear between). On each piece [p, q] δ is linear with slope s < 1,
and u = t - δ(t) carries it onto [p - δ(p), q - δ(q)] with du = (1 - s) dt, so that

    mean of F over [p, q] = mean of M over [p - δ(p), q - δ(q)],

an integrated exposure of the linear ephemeris' model of width (q - p)(1 - s). The exposure's
mean is the pieces' means weighted by their share of its length; each piece is within max_err,
and so is their weighted sum. Calls to the compiled model are grouped by width: all exposures
inside one piece of constant δ share the exposure's width.

The partials follow by the chain rule. With Mbar(c, h) the mean of M over [c - h/2, c + h/2],
c = (u(p) + u(q))/2 and h = u(q) - u(p): ∂Mbar/∂c = -∂Mbar/∂t0 (M depends on t - t0), and
∂Mbar/∂h = ((M(c - h/2) + M(c + h/2))/2 - Mbar)/h; the piece's ends p and q move with the
parameters only where the flux is continuous, so their motion cancels between pieces. The
partial by t0 is 0, as for instants.
"""

from __future__ import annotations

import numpy as np

from . import _checks, _core, _epoch_shift, _planet_light


def _pieces(lo, hi, exp_time, cuts):
    """Each exposure [lo, hi] cut at the sorted times `cuts`: (owner, p, q, width, region),
    region r the interval between cuts[r - 1] and cuts[r]; an exposure inside one region is
    one piece of width exp_time itself (so that it is the exposure the compiled model forms)."""
    first = np.searchsorted(cuts, lo, side="right")
    last = np.searchsorted(cuts, hi, side="right")
    whole = np.flatnonzero(first == last)
    split = np.flatnonzero(first != last)
    count = last[split] - first[split] + 1
    owner = np.repeat(split, count)
    region = first[owner] + (np.arange(owner.size) - np.repeat(np.cumsum(count) - count, count))
    p = np.where(region == first[owner], lo[owner], cuts[np.maximum(region - 1, 0)])
    q = np.where(region == last[owner], hi[owner], cuts[np.minimum(region, cuts.size - 1)])
    keep = q > p
    return (np.concatenate([whole, owner[keep]]), np.concatenate([lo[whole], p[keep]]),
            np.concatenate([hi[whole], q[keep]]),
            np.concatenate([np.full(whole.size, exp_time), (q - p)[keep]]),
            np.concatenate([first[whole], region[keep]]))


class _Dark:
    """δ constant per epoch (boundaries half-way between transit times)."""

    def __init__(self, times, t0, per):
        self.times = times
        self.cuts = 0.5 * (times[1:] + times[:-1])
        self.delta = times - (t0 + np.arange(times.size) * per)

    def place(self, p, q, region):
        self.epoch = region
        return self.delta[region], np.zeros(p.size)

    def partials(self):
        """∂δ/∂θ at both ends of each piece (equal here): ({name: row}, transit-time rows)."""
        rows = np.zeros((self.times.size, self.epoch.size))
        rows[self.epoch, np.arange(self.epoch.size)] = 1.0
        by = {"per": -self.epoch.astype(np.float64)}
        return (by, rows), (by, rows)


class _Lit:
    """δ continuous, piecewise linear between the windows' edges."""

    def __init__(self, times, elements, rprs, rstar):
        self.times = times
        self.knots, self.values = _epoch_shift._knots(times, elements, rprs, rstar)
        self.cuts = self.knots.K

    def place(self, p, q, region):
        K, D = self.knots.K, self.knots.D
        self.j = np.clip(region - 1, 0, K.size - 2)
        width = K[self.j + 1] - K[self.j]
        self.up = np.clip((p - K[self.j]) / width, 0.0, 1.0)
        self.uq = np.clip((q - K[self.j]) / width, 0.0, 1.0)
        # before the first knot and after the last (and across windows) δ is flat
        slope = (D[self.j + 1] - D[self.j]) / width
        return self.knots.shift(0.5 * (p + q)), slope

    def partials(self):
        return self._at(self.up), self._at(self.uq)

    def _at(self, u):
        """∂δ/∂θ at the point of weight u in segment j (as _epoch_shift.transit forms it)."""
        knots, j = self.knots, self.j
        names, first, last, rise = _epoch_shift.segment_partials(knots, self.values)
        by = dict(zip(names, first[:, j] + u * (last - first)[:, j]))
        on_high = _epoch_shift.next_transit_share(knots, j, u)
        moved_by = 1.0 - rise[j]
        rows = _epoch_shift.epoch_rows(self.times.size, knots.first[j], moved_by, on_high)
        return by, rows


def transit(t, elements, rprs, c1, c2, exp_time, tolerance, threads, light, grad, times):
    """_epoch_shift.transit with each exposure's mean integrated to `tolerance` (arguments
    checked, exp_time > 0)."""
    array = _checks.real_array("t", t)
    if isinstance(t, np.ma.MaskedArray):
        return _epoch_shift.on_unmasked(t, array, grad, lambda unmasked: transit(
            unmasked, elements, rprs, c1, c2, exp_time, tolerance, threads, light, False, times))
    flat = np.ascontiguousarray(array.ravel(), dtype=np.float64)
    t0, per = elements[0], elements[1]
    shift = (_Lit(times, elements, rprs, light["rstar"]) if _epoch_shift.lit(light)
             else _Dark(times, t0, per))
    # a NaN time stays one piece (searchsorted puts it past every cut) and gives NaN
    owner, p, q, width, region = _pieces(flat - 0.5 * exp_time, flat + 0.5 * exp_time,
                                         exp_time, shift.cuts)
    delta, slope = shift.place(p, q, region)
    whole = (np.bincount(owner, minlength=flat.size) == 1)[owner]
    centre = 0.5 * (p + q) - delta
    centre[whole] = flat[owner[whole]] - delta[whole]
    span = width * (1.0 - slope)
    share = width / exp_time
    share[whole] = 1.0
    mean = np.empty(owner.size)
    partials = {}
    widths, which = np.unique(span, return_inverse=True)
    groups = np.split(np.argsort(which, kind="stable"),
                      np.cumsum(np.bincount(which, minlength=widths.size))[:-1])
    for h, at in zip(widths, groups):
        points = centre[at]
        if h == exp_time and at.size < flat.size:
            # the whole exposures of constant shift, among them every one that meets a
            # transit: padded to the call's size, so that the compiled model chooses its
            # method as for the call (and a Dask block as for the block), not by how many
            # exposures fall on ramps. The others meet no contact, where the methods agree.
            points = np.concatenate([points, np.full(flat.size - at.size, np.nan)])
        # a thread for a few pieces: the results do not depend on the count
        result = _planet_light.system(points, elements, rprs, c1, c2, float(h),
                                      _core.INTEGRATED_EXPOSURE, tolerance,
                                      threads if points.size > 64 else 1, light, grad)
        if grad:
            value, by = result
            mean[at] = value[:at.size]
            for name, value in by.items():
                partials.setdefault(name, np.empty(owner.size))[at] = value[:at.size]
        else:
            mean[at] = result[:at.size]
    flux = np.zeros(flat.size)
    np.add.at(flux, owner, share * mean)
    if not grad:
        return float(flux[0]) if array.ndim == 0 else flux.reshape(array.shape)
    (by_p, rows_p), (by_q, rows_q) = shift.partials()
    by_t0 = partials["t0"]
    # ∂Mbar/∂h where δ's partials differ between the ends (the ramps), from the model at them
    by_h = np.zeros(owner.size)
    ramp = np.flatnonzero(slope != 0.0)
    if ramp.size:
        half = 0.5 * span[ramp]
        ends = _planet_light.system(np.concatenate([centre[ramp] - half, centre[ramp] + half]),
                                    elements, rprs, c1, c2, 0.0, 1, tolerance, threads, light,
                                    False)
        by_h[ramp] = (0.5 * (ends[:ramp.size] + ends[ramp.size:]) - mean[ramp]) / span[ramp]
    out = {}
    for name, value in partials.items():
        if name in by_p:
            scale = _planet_light.PARTIAL_SCALE.get(name, 1.0)
            value = value + (by_t0 * 0.5 * (by_p[name] + by_q[name])
                             - by_h * (by_q[name] - by_p[name])) * scale
        out[name] = _summed(owner, share * value, flat.size)
    out["t0"] = np.zeros(flat.size)
    rows = by_t0 * 0.5 * (rows_p + rows_q) - by_h * (rows_q - rows_p)
    by_time = np.zeros((times.size, flat.size))
    for k in range(times.size):
        by_time[k] = _summed(owner, share * rows[k], flat.size)
    out["transit_times"] = by_time
    return _epoch_shift.shaped(array, flux, out, times.size)


def _summed(owner, values, count):
    total = np.zeros(count)
    np.add.at(total, owner, values)
    return total

"""Per-epoch transit times with the planet's light or the light-travel time: the system model
evaluated at times moved by a shift δ(t), so that transit n lands on its observed time T[n].

δn = T[n] − (t0 + n·per) is transit n's offset from the linear ephemeris.

- A dark planet with the light-travel time (rstar alone): each time takes the epoch it belongs
  to (as the dark planet without it does: boundaries half-way between consecutive transit
  times) and the shift δn of that epoch; the model is then the delayed one at t − δn. The
  transit times are observed mid-transit times, as t0 is.
- With the planet's light (or the star's ellipsoidal variation or beaming), a shift constant
  per epoch would make the phase curve jump at the epochs' boundaries. δ(t) is instead
  continuous and piecewise linear: δn across transit n's window, the mean (δn + δn+1)/2
  across the window of the eclipse between transits n and n+1, linear in between, δ0 before
  the first transit's window and the last δ after the last's. Each transit and each eclipse
  is then exactly the linear ephemeris' shifted by hand, and the light is continuous in t and
  in every transit time.

A window holds every time at which the planet's disk may touch the star's on that side of the
orbit: the star and the planet touch only where r·|cos φ| < 1 + rprs (φ = w + f the orbital
angle, 90° at mid-transit, r ≥ a(1 − ecc)), so a window spans the orbital angles within
asin((1 + rprs)/(a (1 − ecc))) of conjunction, widened slightly, carried to observed time
through Kepler's equation and the light-travel delay. The windows therefore depend on per,
rprs, a, inc (through the delay), ecc, w and rstar, and so does δ between them: its partials
by these are taken by central differences of the four window offsets (smooth scalars). The
window formulas are written once for NumPy and jax.numpy (`offsets`).

The flux's partials follow by the chain rule: F(t) = M(t − δ(t)), M the system model on the
linear ephemeris, which depends on t − t0 alone, so ∂F/∂θ = ∂M/∂θ + ∂M/∂t0 · ∂δ/∂θ; the partial
by t0 is then 0 (δ moves with t0 as the model does), as for the dark planet.
"""

from __future__ import annotations

import math

import numpy as np

from . import _checks, _core, _epochs, _exposure, _planet_light

# How much wider than the bound the windows' orbital angle is: rounding at a grazing
# contact of an edge-on circular orbit may not fall outside.
WIDEN = 1.001
# Light-crossing time of one solar radius, days.
SOLAR_RADIUS_DAYS = _core.SOLAR_RADIUS_KM / _core.SPEED_OF_LIGHT_KM_S / _core.SECONDS_PER_DAY
# The window offsets' parameters, in the order of `offsets`' arguments after xp.
WINDOW_PARAMETERS = ("per", "rprs", "a", "inc", "ecc", "w", "rstar")
LIGHT_AMPLITUDES = ("fp", "fp_night", "a_ellip", "a_beam")


def lit(light):
    """Whether the checked planet-light settings give the system any light of its own (or
    variation of the star's): then the shift is continuous."""
    return any(light[name] != 0.0 for name in LIGHT_AMPLITUDES)


def _mean_anomaly(xp, f, ecc):
    E = 2.0 * xp.arctan2(xp.sqrt(1.0 - ecc) * xp.sin(0.5 * f), xp.sqrt(1.0 + ecc) * xp.cos(0.5 * f))
    return E - ecc * xp.sin(E)


def offsets(xp, per, rprs, a, inc, ecc, w, rstar):
    """(reach, [transit start, transit end, eclipse start, eclipse end]): the windows'
    observed-time offsets from the linear ephemeris' mid-transit (days; inc and w in radians,
    rstar in solar radii, 0 for none), and the sine of the windows' half-angle, which must be
    below 1 for windows to exist. In xp (numpy or jax.numpy)."""
    reach = WIDEN * (1.0 + rprs) / (a * (1.0 - ecc))
    half = xp.arcsin(xp.minimum(reach, 1.0))
    k = rstar * SOLAR_RADIUS_DAYS
    f_mid = 0.5 * math.pi - w
    m_mid = _mean_anomaly(xp, f_mid, ecc)
    r_mid = a * (1.0 - ecc * ecc) / (1.0 + ecc * xp.cos(f_mid))
    out = []
    for centre, sign in ((0.5 * math.pi, -1.0), (0.5 * math.pi, 1.0), (1.5 * math.pi, -1.0),
                         (1.5 * math.pi, 1.0)):
        angle = centre + sign * half
        f = angle - w
        turn = (_mean_anomaly(xp, f, ecc) - m_mid) / (2.0 * math.pi)
        # the transit's edges within half an orbit of it, the eclipse's after it
        turn = turn - xp.round(turn) if centre < math.pi else turn - xp.floor(turn)
        r = a * (1.0 - ecc * ecc) / (1.0 + ecc * xp.cos(f))
        out.append(per * turn + k * (r_mid - r * xp.sin(angle)) * xp.sin(inc))
    return reach, out


class _Knots:
    """The continuous shift's knots: times K and shifts D (δ linear between knots, flat
    before the first and after the last), and for each knot which offset of the windows it
    sits at and the two transit times it follows, with weight 1/2 each (a transit's knots
    follow its own time twice)."""

    def __init__(self, times, t0, per, tau):
        count = times.size
        n = np.arange(count, dtype=np.float64)
        delta = times - (t0 + n * per)
        rows = []  # (K, D, tau index, first transit, second transit, weight, dD/dper, dK/dper)
        for i in range(count):
            line = t0 + n[i] * per
            for x in (0, 1):
                rows.append((line + tau[x] + delta[i], delta[i], x, i, i, 0.5, -n[i], 0.0))
            if i + 1 < count:
                mean = 0.5 * (delta[i] + delta[i + 1])
                for x in (2, 3):
                    rows.append((line + tau[x] + mean, mean, x, i, i + 1, 0.5, -(n[i] + 0.5),
                                 -0.5))
        table = list(zip(*rows))
        self.K = np.array(table[0])
        self.D = np.array(table[1])
        self.tau_index = np.array(table[2], dtype=np.intp)
        self.first = np.array(table[3], dtype=np.intp)
        self.second = np.array(table[4], dtype=np.intp)
        self.weight = np.array(table[5])
        self.D_per = np.array(table[6])
        self.K_per = np.array(table[7])
        self.count = count

    def increasing(self):
        return bool(np.all(self.K[1:] > self.K[:-1]))

    def shift(self, t):
        """δ at times t. In a flat segment (a window, and before the first knot and after the
        last) it is that segment's shift itself, bit for bit: the slope there is exactly 0."""
        return np.interp(t, self.K, self.D)

    def at(self, t):
        """(j, u, s) at times t: the segment [K[j], K[j+1]], the weight u of K[j+1] (0 to 1)
        and the segment's slope."""
        last = self.K.size - 2
        j = np.clip(np.searchsorted(self.K, t, side="right") - 1, 0, last)
        width = self.K[j + 1] - self.K[j]
        with np.errstate(invalid="ignore"):
            u = np.clip((t - self.K[j]) / width, 0.0, 1.0)
        return j, u, (self.D[j + 1] - self.D[j]) / width


def _shift_parameters(elements, rprs, rstar):
    t0, per, a, inc, ecc, w = elements
    return dict(per=per, rprs=rprs, a=a, inc=inc, ecc=ecc, w=w, rstar=rstar)


def _window_offsets(values):
    reach, tau = offsets(np, *(values[name] for name in WINDOW_PARAMETERS))
    return reach, np.array(tau, dtype=np.float64)


def _window_partials(values):
    """The window offsets' partials by WINDOW_PARAMETERS (per radian for inc and w), by
    central differences: each a smooth function of its parameter."""
    out = {}
    for name in WINDOW_PARAMETERS:
        x = values[name]
        if name == "rstar" and x == 0.0:
            continue
        step = 1e-6 * (abs(x) if name in ("per", "a", "rstar") else 1.0)
        if name == "ecc":
            step = 1e-6 * (1.0 - x)
        up = _window_offsets(dict(values, **{name: x + step}))[1]
        down = _window_offsets(dict(values, **{name: x - step}))[1]
        out[name] = (up - down) / (2.0 * step)
    return out


def _knots(times, elements, rprs, rstar):
    values = _shift_parameters(elements, rprs, rstar)
    reach, tau = _window_offsets(values)
    if not reach < 1.0:
        raise _checks.ArgumentError(
            "transit_times with the planet's light need the transit and the eclipse apart on "
            "the orbit: (1 + rprs) / (a (1 - ecc)) must be below 1", "transit_times")
    knots = _Knots(times, elements[0], elements[1], tau)
    if not knots.increasing():
        raise _checks.ArgumentError(
            "transit_times with the planet's light: a transit time is so far from the linear "
            "ephemeris t0 + n per that its transit's window reaches the eclipse's beside it; "
            "choose t0 and per nearer the transit times", "transit_times")
    return knots, values


def _instants(flat, exp_time, supersample):
    """Every exposure's sub-exposures' times, one exposure's after another (as the compiled
    model forms them), and their number an exposure."""
    k = supersample if exp_time > 0.0 and supersample > 1 else 1
    if k == 1:
        return flat, 1
    offset = np.array([exp_time * ((j + 0.5) / k - 0.5) for j in range(k)])
    return (flat[:, None] + offset[None, :]).ravel(), k


def _mean(values, k):
    """Each exposure's mean of its k sub-exposures' values (the last axis), summed in order
    and divided by k, as the compiled model does."""
    if k == 1:
        return values
    shaped = values.reshape(values.shape[:-1] + (-1, k))
    total = shaped[..., 0].copy()
    for j in range(1, k):
        total += shaped[..., j]
    return total / k


def on_unmasked(t, array, grad, flux_at):
    """A masked t's flux: flux_at(its unmasked times, contiguous) there, NaN under the mask,
    the mask kept (its values, `array`, checked real)."""
    if grad:
        raise TypeError("t must not be masked with grad=True; pass its unmasked entries")
    mask = np.ma.getmaskarray(t)
    out = np.full(array.shape, np.nan)
    out[~mask] = flux_at(np.ascontiguousarray(array[~mask]))
    return np.ma.MaskedArray(out, mask=mask.copy())


def transit(t, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads, light, grad,
            times):
    """transit's flux (or (flux, partials) with grad, partials by SYSTEM_PARTIALS and
    "transit_times") with the planet's light or the light-travel time and per-epoch transit
    times `times` (checked), on checked arguments (elements in radians)."""
    if supersample == _exposure.INTEGRATE:  # exposures of no length (longer ones are
        supersample = 1                       # _epoch_shift_exposure's): the instants
    array = _checks.real_array("t", t)
    if isinstance(t, np.ma.MaskedArray):
        return on_unmasked(t, array, grad, lambda unmasked: transit(
            unmasked, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads, light,
            False, times))
    flat = np.ascontiguousarray(array.ravel(), dtype=np.float64)
    sub, k = _instants(flat, exp_time, supersample)
    t0, per = elements[0], elements[1]
    continuous = lit(light)
    if continuous:
        knots, values = _knots(times, elements, rprs, light["rstar"])
        delta = knots.shift(sub)
    else:
        epoch = _epochs.epochs(sub, times)
        delta = times[epoch] - (t0 + epoch * per)
    moved = sub - delta
    if not grad:
        flux = _planet_light.system(moved, elements, rprs, c1, c2, 0.0, 1, tolerance, threads,
                                    light, False)
        flux = _mean(flux, k)
        return float(flux[0]) if array.ndim == 0 else flux.reshape(array.shape)
    flux, partials = _planet_light.system(moved, elements, rprs, c1, c2, 0.0, 1, tolerance,
                                          threads, light, True)
    by_t0 = partials["t0"]
    if continuous:
        j, u, slope = knots.at(sub)
        names, first, last, _ = segment_partials(knots, values)
        by = first[:, j] + u * (last - first)[:, j]
        for name, row in zip(names, by):
            scale = _planet_light.PARTIAL_SCALE.get(name, 1.0)
            partials[name] = partials[name] + by_t0 * row * scale
        low = knots.first[j]
        on_high = next_transit_share(knots, j, u)
        moved_by = (1.0 - slope) * by_t0
        rows = epoch_rows(times.size, low, moved_by, on_high)
    else:
        partials["per"] = partials["per"] - epoch * by_t0
        rows = np.zeros((times.size, sub.size))
        rows[epoch, np.arange(sub.size)] = by_t0
    partials["t0"] = np.zeros(sub.size)
    flux = _mean(flux, k)
    partials = {name: _mean(value, k) for name, value in partials.items()}
    partials["transit_times"] = _mean(rows, k)
    return shaped(array, flux, partials, times.size)


def shaped(array, flux, partials, count):
    """The flat flux and partials (the transit times' of shape (count, n)) in the shape of the
    times `array`: floats for a scalar."""
    if array.ndim == 0:
        return float(flux[0]), {name: (value[..., 0] if name == "transit_times"
                                       else float(value[0])) for name, value in partials.items()}
    return flux.reshape(array.shape), {
        name: value.reshape((count,) * (name == "transit_times") + array.shape)
        for name, value in partials.items()}


def segment_partials(knots, values):
    """The shift's partials at each segment's two knots: (names, first, last, rise), first
    and last of shape (len(names), segments), rise each segment's slope. -rise · dτ(knot)
    for what moves the windows, and per's own ∂D/∂per - rise · ∂K/∂per; formed by segment,
    so that a point's partials are first + u · (last - first) of its segment's."""
    dtaus = _window_partials(values)
    names = list(dtaus)
    segment = np.arange(knots.K.size - 1)
    rise = (knots.D[segment + 1] - knots.D[segment]) / (knots.K[segment + 1]
                                                        - knots.K[segment])
    table = np.array([dtaus[name] for name in names]).reshape(len(names), -1)
    first = -rise * table[:, knots.tau_index[segment]]
    last = -rise * table[:, knots.tau_index[segment + 1]]
    if "per" in names:
        i = names.index("per")
        first[i] += knots.D_per[segment] - rise * knots.K_per[segment]
        last[i] += knots.D_per[segment + 1] - rise * knots.K_per[segment + 1]
    return names, first, last, rise


def next_transit_share(knots, j, u):
    """At the point of weight u in segment j, the share of the shift that follows the next
    transit: a segment's knots follow transit n = knots.first[j] and at most n + 1, each
    knot's share on n + 1 interpolated along the segment."""
    segment = np.arange(knots.K.size - 1)
    lows = knots.first[segment]
    high_left = 0.5 * ((knots.first[segment] != lows).astype(np.float64)
                       + (knots.second[segment] != lows))
    high_right = 0.5 * ((knots.first[segment + 1] != lows).astype(np.float64)
                        + (knots.second[segment + 1] != lows))
    return (1.0 - u) * high_left[j] + u * high_right[j]


def epoch_rows(count, low, moved_by, on_high):
    """The partials by each of `count` transit times, shape (count, points): a point's
    moved_by on its transit low, the share on_high of it on transit low + 1 (where there is
    one)."""
    columns = np.arange(low.size)
    rows = np.zeros((count, low.size))
    rows[low, columns] = moved_by * (1.0 - on_high)
    inside = low + 1 < count
    rows[low[inside] + 1, columns[inside]] = (moved_by * on_high)[inside]
    return rows

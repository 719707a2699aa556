"""The command line's plot: the light curve, its difference to the exact flux, and the
secondary eclipse when the planet has its own light."""

from __future__ import annotations

import numpy as np

from . import _curve, _exact, _orbit, _parameters

FORMATS = ("png", "pdf", "svg")
_RESIDUAL_POINTS = 2000  # at most this many times are compared with the exact flux
_LINE_POINTS = 200_000  # at most this many points are drawn in the light curve's line
# Integrated exposures: at most this many are compared, each exact mean costing some 70 exact
# fluxes.
_INTEGRATED_RESIDUAL_POINTS = 200
_SAMPLES = 33  # points an exposure is sampled at to find where it crosses a contact
_NODES, _WEIGHTS = np.polynomial.legendre.leggauss(24)


def integrating(supersample):
    return isinstance(supersample, str) and supersample == "integrate"


def exact_curve(t, system, exp_time, supersample):
    """The exact flux at times t, supersampled (or integrated) as the model is."""
    orbit = _orbit.orbit_elements(*(system[name] for name in _parameters.ORBIT_ELEMENTS))
    if integrating(supersample):
        return exact_means(t, system, orbit, exp_time) if exp_time > 0.0 else exact_curve(
            t, system, 0.0, 1)
    sub = t
    if exp_time > 0.0 and supersample > 1:
        sub = t[:, None] + _orbit.exposure_offsets(exp_time, supersample)
    d, z = _orbit.sky_position(sub, *orbit)
    exact = np.ones(d.shape)
    front = z > 0.0
    exact[front] = _exact.exact_flux(d[front], *(system[name] for name in _parameters.LAW))
    return exact.mean(axis=-1) if sub is not t else exact


def _contacts(lo, system, orbit, exp_time):
    """Each exposure's times where the separation crosses 1 + rprs or |1 - rprs| (a list of
    arrays, one an exposure), bracketed between samples and then bisected to the last bit."""
    rprs = system["rprs"]
    step = np.linspace(0.0, 1.0, _SAMPLES) * exp_time
    d, _ = _orbit.sky_position(lo[:, None] + step, *orbit)
    found = [[] for _ in lo]
    for radius in (1.0 + rprs, abs(1.0 - rprs)):
        side = d > radius
        where, j = np.nonzero(side[:, 1:] != side[:, :-1])
        left, right = lo[where] + step[j], lo[where] + step[j + 1]
        outside = side[where, j]
        for _ in range(64):
            middle = 0.5 * (left + right)
            moved = (_orbit.sky_position(middle, *orbit)[0] > radius) == outside
            left, right = np.where(moved, middle, left), np.where(moved, right, middle)
        for i, x in zip(where, 0.5 * (left + right)):
            found[i].append(x)
    return found


def exact_means(t, system, orbit, exp_time):
    """The exact flux's mean over each exposure [t - exp_time/2, t + exp_time/2]: split where
    it crosses a contact, each piece by Gauss-Legendre in a variable that crowds the nodes
    towards its ends, where the flux has its kinks."""
    lo = np.asarray(t, dtype=np.float64) - 0.5 * exp_time
    s = 0.5 * (_NODES + 1.0)
    crowd, slope = 0.5 * (1.0 - np.cos(np.pi * s)), 0.25 * np.pi * np.sin(np.pi * s) * _WEIGHTS
    owner, nodes, weights = [], [], []
    for i, cuts in enumerate(_contacts(lo, system, orbit, exp_time)):
        edges = np.concatenate(([lo[i]], np.sort(cuts), [lo[i] + exp_time]))
        for u, v in zip(edges[:-1], edges[1:]):
            nodes.append(u + (v - u) * crowd)
            weights.append((v - u) * slope)
            owner.append(np.full(s.size, i))
    nodes, weights, owner = (np.concatenate(x) for x in (nodes, weights, owner))
    d, z = _orbit.sky_position(nodes, *orbit)
    flux = np.ones(nodes.shape)
    touching = (z > 0.0) & (d < 1.0 + system["rprs"])
    flux[touching] = _exact.exact_flux(d[touching], *(system[name] for name in
                                                      _parameters.LAW))
    return np.bincount(owner, weights * flux, minlength=lo.size) / exp_time


def title(system, exp_time, supersample):
    s = system
    orbit = f"P = {s['per']:g} d, a = {s['a']:g}, inc = {s['inc']:g}°, ecc = {s['ecc']:g}"
    if s["ecc"] > 0.0:
        orbit += f", ω = {s['w']:g}°"
    law = f"power-2 law c1 = {s['c1']:g}, c2 = {s['c2']:g}; rprs = {s['rprs']:g}"
    if exp_time > 0.0 and integrating(supersample):
        exposure = f"exposure {exp_time * 1440.0:.4g} min, integrated"
    elif exp_time > 0.0 and supersample > 1:
        minutes = exp_time * 1440.0
        exposure = f"exposure {minutes:.4g} min, {supersample} sub-exposures"
    else:
        exposure = "instantaneous"
    return f"{law}\n{orbit}; {exposure}"


def residual_limit(residual, bound):
    """Half the height of the residual panel: the band with room, or every residual."""
    finite = residual[np.isfinite(residual)]
    largest = float(np.abs(finite).max()) if finite.size else 0.0
    return max(1.5 * bound, 1.1 * largest)


def light_title(light):
    """The planet's light and the light-travel time, as the title's third line ("" for
    none)."""
    parts = []
    if light.get("fp"):
        function = light.get("phase_function", "lambert")
        text = f"fp = {light['fp'] * 1e6:.4g} ppm, {function}"
        if function == "cosine":
            text += (f" (night {light.get('fp_night', 0.0) * 1e6:.4g} ppm, hot spot "
                     f"{light.get('hotspot_offset', 0.0):g}°)")
        parts.append(text)
    for key, name in (("a_ellip", "ellipsoidal"), ("a_beam", "beaming")):
        if light.get(key):
            parts.append(f"{name} {light[key] * 1e6:.4g} ppm")
    if light.get("rstar") is not None:
        parts.append(f"light-travel time, R* = {light['rstar']:g} R☉")
    return "; ".join(parts)


def eclipse_window(t, system, light):
    """The times of t around the secondary eclipse: (mask, hours from mid-eclipse), or None
    when the planet is dark or the times do not reach into the eclipse. Found from the
    geometric orbit, with a margin of half the eclipse's length on each side (more than the
    light-travel delay)."""
    if not light.get("fp"):
        return None
    orbit = _orbit.orbit_elements(*(system[name] for name in _parameters.ORBIT_ELEMENTS))
    d, z = _orbit.sky_position(t, *orbit)
    per = system["per"]
    phase = np.mod(t - system["t0"], per) / per
    behind = (z < 0.0) & (d < 1.0 + system["rprs"])
    if np.count_nonzero(behind) < 2:
        return None
    first, last = phase[behind].min(), phase[behind].max()
    middle, half = 0.5 * (first + last), 0.5 * (last - first)
    hours = (phase - middle) * per * 24.0
    near = np.abs(phase - middle) <= 2.0 * half + 1.0 / 1440.0 / per
    return near, hours


def draw(stream, fmt, t, flux, system, exp_time, supersample, max_err, *, light=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    per, t0 = system["per"], system["t0"]
    cycles = np.floor((t - t0) / per + 0.5)
    hours = (t - t0 - cycles * per) * 24.0
    transits = np.unique(cycles).size
    compared = _INTEGRATED_RESIDUAL_POINTS if integrating(supersample) else _RESIDUAL_POINTS
    pick = np.unique(np.linspace(0, t.size - 1, min(t.size, compared)).astype(np.intp))
    light = light or {}
    transit_only = flux[pick]
    if light:  # the exact flux is the dark body's: compare the transit alone
        transit_only = _curve.transit(
            t[pick], *(system[name] for name in ("t0", "per", "rprs", "a", "inc", "c1", "c2",
                                                  "ecc", "w")),
            exp_time=exp_time, supersample=supersample, max_err=max_err)
    residual = (transit_only - exact_curve(t[pick], system, exp_time, supersample)) * 1e6
    eclipse = eclipse_window(t, system, light)

    rows = 3 if eclipse is not None else 2
    fig = plt.figure(figsize=(7.5, 6.2 if rows == 2 else 8.8))
    grid = fig.add_gridspec(rows, 1, height_ratios=[3, 1.4, 2.4][:rows])
    top = fig.add_subplot(grid[0])
    bottom = fig.add_subplot(grid[1], sharex=top)
    top.tick_params(labelbottom=False)
    order = np.argsort(hours, kind="stable")
    if order.size > _LINE_POINTS:  # more points than the figure has pixels to show
        order = order[np.linspace(0, order.size - 1, _LINE_POINTS).astype(np.intp)]
    top.plot(hours[order], flux[order], color="C0", lw=1.5)
    top.set_ylabel("relative flux")
    heading = title(system, exp_time, supersample)
    if light:
        heading += "\n" + light_title(light)
    top.set_title(heading, fontsize=9.5)
    top.grid(alpha=0.3)
    top.ticklabel_format(axis="y", useOffset=False)
    order = np.argsort(hours[pick], kind="stable")
    bottom.plot(hours[pick][order], residual[order], color="C3", lw=1.0)
    bottom.axhline(0.0, color="0.5", lw=0.8)
    bound = max_err * 1e6
    for sign in (1, -1):
        bottom.axhline(sign * bound, color="0.5", lw=0.8, ls="--")
    bottom.set_ylabel("model − exact (ppm)")
    label = "hours from mid-transit"
    if transits > 1:
        label += f" (folded: times from {transits} orbits overplotted)"
    bottom.set_xlabel(label)
    limit = residual_limit(residual, bound)
    bottom.set_ylim(-limit, limit)
    bottom.grid(alpha=0.3)
    note = f"dashed: max_err = {max_err:g} = {bound:g} ppm"
    if light:
        note += ("\ncompared: the transit alone (a dark body, no light-travel time); not "
                 "compared: the planet's light, the star's variations, the delay")
    bottom.text(0.01, 0.95, note, transform=bottom.transAxes, va="top", fontsize=8,
                color="0.3")
    shown_eclipse = None
    if eclipse is not None:
        shown_eclipse = _draw_eclipse(fig.add_subplot(grid[2]), flux, eclipse, light["fp"])
    fig.align_ylabels()
    fig.tight_layout()
    try:
        fig.savefig(stream, dpi=120, format=fmt)
    finally:
        plt.close(fig)
    return dict(transits=transits, residual_limit=limit, xlabel=label, eclipse=shown_eclipse)


def _draw_eclipse(axes, flux, eclipse, fp):
    """The secondary eclipse, zoomed, in ppm of the star's light; the drawn depth is the
    largest flux near the eclipse less the smallest."""
    near, hours = eclipse
    x, y = hours[near], (flux[near] - 1.0) * 1e6
    order = np.argsort(x, kind="stable")
    if order.size > _LINE_POINTS:
        order = order[np.linspace(0, order.size - 1, _LINE_POINTS).astype(np.intp)]
    axes.plot(x[order], y[order], color="C2", lw=1.5)
    depth = float(np.nanmax(y) - np.nanmin(y)) if y.size else 0.0
    axes.set_xlabel("hours from mid-eclipse (geometric, before any light-travel delay)")
    axes.set_ylabel("flux − 1 (ppm)")
    axes.set_title(f"secondary eclipse: fp = {fp * 1e6:.4g} ppm, drawn depth {depth:.4g} ppm "
                   f"(not compared with an exact flux)", fontsize=9)
    axes.grid(alpha=0.3)
    return dict(points=int(np.count_nonzero(near)), depth_ppm=depth)

"""Channels with the planet's light: `fp` a number or a vector of one value a channel (each
channel's eclipse depth), the other keywords of the planet's light shared; every row the call
transit makes for that channel alone.

>>> import numpy as np
>>> from power2ld import transit
>>> flux = transit([0.0, 1.5], 0.0, 3.0, [0.1, 0.11], 8.0, 87.0, 0.7, 0.6, fp=[1e-4, 2e-4])
>>> flux.shape
(2, 2)
"""

from __future__ import annotations

import numpy as np

from . import _channels, _checks, _core, _epoch_shift, _epochs, _planet_light


def transit(t, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads, grad, lazy,
            transit_times, light):
    """transit for channels (as _channels.transit), with the planet light's keywords `light`
    unchecked (fp a number or a vector)."""
    lights = None
    fp = light["fp"]
    if rstar_or_light(light):
        rprs, c1, c2 = _channels.channels(rprs, c1, c2)
        if type(fp) is not float and np.ndim(fp) >= 1:  # fp a channel's value too
            rprs, c1, c2, fp = _channels.with_fp(rprs, c1, c2, fp)
            light = dict(light, fp=fp)
        lights = _lights(light, rprs.size)
    if lights is None:
        return _channels.transit(t, elements, rprs, c1, c2, exp_time, supersample, tolerance,
                                 threads, grad, lazy, transit_times)
    if lazy:
        raise _checks.ArgumentError("channels (rprs, c1 or c2 a vector) need a NumPy array t",
                                    "t")
    times = None if transit_times is None else _epochs.checked(transit_times, elements[1])
    return _lit(t, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads, grad,
                lights, times)


def rstar_or_light(light):
    """Whether any keyword of the planet's light differs from its default."""
    return light["rstar"] is not None or light["phase_function"] != "lambert" or any(
        type(light[name]) is not float or light[name] != 0.0
        for name in ("fp", "fp_night", "hotspot_offset", "a_ellip", "a_beam"))


def _lights(light, count):
    """The checked planet-light settings of each of `count` channels (None where the channel
    is dark, as transit takes it), fp a number or a vector of one value a channel (already
    of length 1 or `count`); None if every channel is dark."""
    fp = light["fp"]
    others = {name: value for name, value in light.items() if name != "fp"}
    if type(fp) is float or np.ndim(fp) == 0:
        one = _planet_light.settings(fp, **others)
        return None if one is None else [one] * count
    values = np.broadcast_to(fp, (count,))
    if count == 0:
        return None
    if not (np.isfinite(values) & (values >= 0.0)).all():  # say which channel's is refused
        for i, value in enumerate(values.tolist()):
            try:
                _planet_light.settings(value, **others)
            except _checks.ArgumentError as error:
                if "fp" not in error.arguments:
                    raise
                raise _checks.ArgumentError(f"channel {i}: {error}", *error.arguments) from None
    # every fp accepted: the other settings checked once; each lit channel's are these but fp
    lit = _planet_light.settings(1.0, **others)
    dark_at_zero = _planet_light.settings(0.0, **others) is None
    settings = [None if value == 0.0 and dark_at_zero else dict(lit, fp=value)
                for value in values.tolist()]
    return None if all(s is None for s in settings) else settings


def _lit(t, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads, grad, lights,
         times=None):
    """Channels with the planet's light (settings of each channel, None where it is dark):
    each channel's row by the call transit makes for it alone, the system model's where the
    channel is lit; with grad, the planet light's partials of a dark channel too (by the
    system model: a dark channel's flux still moves with fp)."""
    dark = [i for i, light in enumerate(lights) if light is None]
    lit = next(light for light in lights if light is not None)
    if not grad and times is None and lit["rstar"] == 0.0:  # _lights' settings differ in fp alone
        # one orbit, its angles and the light's shared terms computed once for all channels
        fp = np.array([0.0 if light is None else light["fp"] for light in lights])
        shared = {name: lit[name] for name in ("fp_night", "hotspot_offset", "a_ellip",
                                               "a_beam", "phase")}
        flux = _channels._over_times(t, rprs.size, lambda flat: _core.system_channels(
            flat, *elements, rprs, c1, c2, fp, exp_time, supersample, tolerance, threads,
            _core.AUTOMATIC, **shared))
        if dark:  # as transit computes them: the channels' call
            flux[dark] = _channels.transit(t, elements, rprs[dark], c1[dark], c2[dark],
                                           exp_time, supersample, tolerance, threads, False,
                                           False)
        return flux
    rows = []
    for i, light in enumerate(lights):
        # a dark channel's own partials by the planet's light: the lit settings with its fp 0
        own = light if light is not None else dict(lit, fp=0.0)
        law = (float(rprs[i]), float(c1[i]), float(c2[i]))
        if times is None:
            rows.append(_planet_light.system(t, elements, *law, exp_time, supersample,
                                             tolerance, threads, own, grad))
        else:  # per-epoch transit times: as transit takes them with the planet's light
            rows.append(_epoch_shift.transit(t, elements, *law, exp_time, supersample,
                                             tolerance, threads, own, grad, times))
    stack = np.ma.stack if isinstance(t, np.ma.MaskedArray) else np.stack
    if not grad:
        flux = stack(rows)
        if dark:  # as transit computes them: the channels' call
            flux[dark] = _channels.transit(t, elements, rprs[dark], c1[dark], c2[dark], exp_time,
                                 supersample, tolerance, threads, False, False, times)
        return flux
    flux = np.stack([row[0] for row in rows])
    names = _planet_light.SYSTEM_PARTIALS + (() if times is None else ("transit_times",))
    partials = {name: np.stack([row[1][name] for row in rows]) for name in names}
    if dark:
        dark_flux, dark_partials = _channels.transit(t, elements, rprs[dark], c1[dark],
                                                     c2[dark], exp_time, supersample,
                                                     tolerance, threads, True, False, times)
        flux[dark] = dark_flux
        for name, value in dark_partials.items():
            partials[name][dark] = value
    return flux, partials

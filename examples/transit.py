"""Prints the light curve of a planet crossing a limb-darkened star."""

import numpy as np

import _power2_ld

rprs = 0.1           # planet radius / stellar radius
impact = 0.3         # closest approach of the centres, in stellar radii
c1, c2 = 0.7, 0.6    # power-2 law: I(mu) = 1 - c1 (1 - mu**c2)

phase = np.linspace(-1.3, 1.3, 27)         # position along the chord, stellar radii
d = np.hypot(phase, impact)                # centre-to-centre separation
flux = _power2_ld._power2_ld(d, rprs, c1, c2, 0.01, 2)

print(f"{'x':>6} {'d':>8} {'flux':>12}")
for x, sep, f in zip(phase, d, flux):
    print(f"{x:6.2f} {sep:8.4f} {f:12.8f}  {'#' * int(round((1.0 - f) * 2000))}")

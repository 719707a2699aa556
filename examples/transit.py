"""Prints the light curve of a planet crossing a limb-darkened star."""

import numpy as np

import power2ld

rprs = 0.1           # planet radius / stellar radius
impact = 0.3         # closest approach of the centres, in stellar radii
c1, c2 = 0.7, 0.6    # power-2 law: I(mu) = 1 - c1 (1 - mu**c2)

phase = np.linspace(-1.3, 1.3, 27)         # position along the chord, stellar radii
d = np.hypot(phase, impact)                # centre-to-centre separation
fac = power2ld.choose_fac(rprs, c1, c2, max_err=1e-6)
flux = power2ld.light_curve(d, rprs, c1, c2, fac=fac)
exact = power2ld.exact_flux(d, rprs, c1, c2)

print(f"power-2 law c1 = {c1}, c2 = {c2}; rprs = {rprs}, impact {impact}; fac = {fac:.4f}")
print(f"{'x':>6} {'d':>8} {'flux':>12} {'- exact':>9}")
for x, sep, f, e in zip(phase, d, flux, exact):
    bar = "#" * int(round((1.0 - f) * 2000))
    print(f"{x:6.2f} {sep:8.4f} {f:12.8f} {f - e:9.1e}  {bar}")

"""This extension module returns a limb darkened light curve for a power2 stellar intensity
profile."""

import numpy as np
import numpy.typing as npt

def _power2_ld(
    ds: npt.ArrayLike,
    rprs: float,
    c1: float,
    c2: float,
    fac: float,
    nthreads: int,
    /,
) -> npt.NDArray[np.float64]:
    """Relative fluxes, shape (N,), at the separations ds, shape (N,), in stellar radii."""

"""The parameters of the public functions: their names and order, units and defaults, and the
scale of their partials.

The names and their order are the compiled module's, which lays out its arguments and its rows
of partials by them; this table adds what a user reads. The API, power2ld.jax, transits'
columns and the command line all take their names from here.

>>> TRANSIT_PARAMETERS
('t0', 'per', 'rprs', 'a', 'inc', 'c1', 'c2', 'ecc', 'w')
>>> PARAMETERS["inc"].unit, PARAMETERS["w"].default, REQUIRED[-1], ALIASES["omega"]
('degrees', 90.0, 'c2', 'w')
"""

from __future__ import annotations

import math
from typing import NamedTuple, Optional, Tuple

from . import _core

DEGREE = math.pi / 180.0  # math.radians multiplies by this very double


class Parameter(NamedTuple):
    name: str
    meaning: str
    unit: str  # "" for a pure number
    default: Optional[float] = None  # None: the argument is required
    aliases: Tuple[str, ...] = ()  # other names a column of transits' table may have


PARAMETERS = {p.name: p for p in (
    Parameter("d", "separation of the centres", "stellar radii"),
    Parameter("t0", "time of mid-transit", "days"),
    Parameter("per", "orbital period", "days"),
    Parameter("rprs", "radius of the body", "stellar radii"),
    Parameter("a", "semi-major axis", "stellar radii"),
    Parameter("inc", "inclination", "degrees"),
    Parameter("c1", "power-2 law coefficient", ""),
    Parameter("c2", "power-2 law exponent", ""),
    Parameter("ecc", "eccentricity", "", 0.0, ("e",)),
    Parameter("w", "argument of periastron", "degrees", 90.0, ("omega",)),
)}

LAW_COEFFICIENTS = tuple(_core.LAW_COEFFICIENTS)  # c1, c2
LAW = ("rprs",) + LAW_COEFFICIENTS  # what light_curve takes besides the separations
LIGHT_CURVE_PARTIALS = tuple(_core.LIGHT_CURVE_PARTIALS)  # the rows of light_curve_grad
ORBIT_ELEMENTS = tuple(_core.ORBIT_ELEMENTS)  # separation's arguments after t, in its order
TRANSIT_PARAMETERS = tuple(_core.TRANSIT_PARAMETERS)  # transit's arguments after t
TRANSIT_PARTIALS = tuple(_core.TRANSIT_PARTIALS)  # the rows of transit_grad

# transit's required arguments and the optional ones with their defaults; also the columns
# of transits' table, in the order of the compiled path's element rows
REQUIRED = tuple(name for name in TRANSIT_PARAMETERS if PARAMETERS[name].default is None)
OPTIONAL = {name: PARAMETERS[name].default for name in TRANSIT_PARAMETERS
            if PARAMETERS[name].default is not None}
ALIASES = {alias: p.name for p in PARAMETERS.values() for alias in p.aliases}

# The compiled path takes angles in radians and returns partials per radian: the public
# functions take degrees, and multiply the partials by this to give them per degree.
IN_DEGREES = tuple(p.name for p in PARAMETERS.values() if p.unit == "degrees")
PARTIAL_SCALE = {name: DEGREE for name in IN_DEGREES}


def described(name: str) -> str:
    """'meaning, unit' (the meaning alone for a pure number)."""
    p = PARAMETERS[name]
    return f"{p.meaning}, {p.unit}" if p.unit else p.meaning

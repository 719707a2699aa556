"""Argument checks shared by the public functions, with errors that name the argument."""

import math
import warnings

import numpy as np

from . import _core

# Smallest ring-width factor the engine accepts (see `light_curve`).
FAC_MIN = _core.FAC_MIN


class ArgumentError(ValueError):
    """A value an argument may not take. `argument` names it; `arguments` names every argument
    the message is about (c1 and c2 for a law with no positive total brightness), so that a
    caller can point at them without reading the message.

    >>> error = ArgumentError("c1 = 0.5 and c2 = -2.0 give ...", "c1", "c2")
    >>> isinstance(error, ValueError), error.argument, error.arguments
    (True, 'c1', ('c1', 'c2'))
    """

    def __init__(self, message, argument, *others):
        super().__init__(message)
        self.argument = argument
        self.arguments = (argument,) + others

    def __reduce__(self):  # pickled whole, as a Dask worker sends it back
        return type(self), (str(self),) + self.arguments


def _plain(name, value):
    """A dimensionless quantity (any object with a unit, as astropy's) as a plain number or
    array, its scale honoured; any other unit is refused."""
    try:
        return value.to_value("")
    except Exception:
        raise TypeError(f"{name} must be a plain number or a dimensionless quantity, got a "
                        f"quantity in {value.unit}") from None


def real(name, value):
    """value as a float; strings, bools and quantities with units are refused."""
    if type(value) is float:
        return value
    if isinstance(value, (str, bytes, bool, np.bool_)):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    if hasattr(value, "unit") and hasattr(value, "to_value"):
        value = _plain(name, value)
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {value!r}") from None


def finite(name, value):
    if type(value) is float and value - value == 0.0:  # a finite float: the usual case
        return value
    value = real(name, value)
    if not math.isfinite(value):
        raise ArgumentError(f"{name} must be finite, got {value!r}", name)
    return value


def law(rprs, c1, c2):
    """Checked (rprs, c1, c2) as floats."""
    if (type(rprs) is float and type(c1) is float and type(c2) is float and rprs >= 0.0
            and rprs - rprs == 0.0 and c1 - c1 == 0.0 and c2 - c2 == 0.0 and c2 > -2.0
            and total_brightness(c1, c2) > 0.0):  # finite floats that pass: the usual case
        return rprs, c1, c2
    rprs = real("rprs", rprs)
    if not (math.isfinite(rprs) and rprs >= 0.0):
        raise ArgumentError(f"rprs must be a finite number >= 0, got {rprs!r}", "rprs")
    c1 = finite("c1", c1)
    c2 = finite("c2", c2)
    if not total_brightness(c1, c2) > 0.0 or (c1 != 0.0 and c2 <= -2.0):
        raise ArgumentError(f"c1 = {c1!r} and c2 = {c2!r} give the stellar disk no finite, "
                            f"positive total brightness", "c1", "c2")
    return rprs, c1, c2


def total_brightness(c1, c2):
    """Integral of 1 - c1 (1 - mu**c2) over the unit disk; NaN where it has no value."""
    if c1 == 0.0:  # a uniform disk, whatever c2
        return math.pi
    try:
        total = ((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * 6.283185307179586
    except ZeroDivisionError:  # c2 = -2: infinite for c1 != 0, 0/0 for c1 = 0
        return math.nan
    return total if math.isfinite(total) else math.nan


# Below this no light curve in double precision can promise its error.
MAX_ERR_SMALLEST = _core.MAX_ERR_SMALLEST


def tolerance(value):
    """max_err for the default (line-integral) path."""
    value = max_err(value)
    if value < MAX_ERR_SMALLEST:
        raise ArgumentError(f"max_err must be at least {MAX_ERR_SMALLEST!r} (double precision "
                            f"promises no less), got {value!r}", "max_err")
    return value


def max_err(value):
    value = real("max_err", value)
    if not (math.isfinite(value) and value > 0.0):
        raise ArgumentError(f"max_err must be a finite number > 0, got {value!r}", "max_err")
    return value


SUPERSAMPLE_LARGEST = _core.SUPERSAMPLE_LARGEST


def supersample(value):
    if (isinstance(value, bool) or not isinstance(value, (int, np.integer))
            or not 1 <= value <= SUPERSAMPLE_LARGEST):
        raise ArgumentError(f"supersample must be an integer from 1 to {SUPERSAMPLE_LARGEST}, "
                            f"got {value!r}", "supersample")
    return int(value)


def exp_time(value):
    value = real("exp_time", value)
    if not (math.isfinite(value) and value >= 0.0):
        raise ArgumentError(f"exp_time must be a finite number >= 0 (days), got {value!r}",
                            "exp_time")
    return value


def fac(value):
    value = real("fac", value)
    if not (math.isfinite(value) and value >= FAC_MIN):
        raise ArgumentError(f"fac must be finite and at least 2**-28 = {FAC_MIN!r} (with smaller "
                            f"ring widths the rings stop advancing next to the limb), got "
                            f"{value!r}", "fac")
    return value


FLOAT64 = np.dtype(np.float64)


def real_array(name, values):
    """values as a float64 array of any shape, refusing what does not convert safely."""
    if type(values) is np.ndarray and (values.dtype is FLOAT64 or values.dtype == FLOAT64):
        return values
    if hasattr(values, "unit") and hasattr(values, "to_value"):
        values = _plain(name, values)
    array = np.asarray(values)
    if not np.can_cast(array.dtype, np.float64):
        raise TypeError(f"{name} must hold real numbers that convert safely to float64, "
                        f"got dtype {array.dtype}")
    return array.astype(np.float64, copy=False)


def times(t):
    """t as a float64 array of any shape (days)."""
    return real_array("t", t)


def separations(d):
    """d as a float64 array of any shape: real numbers >= 0 or NaN."""
    array = real_array("d", d)
    if (array < 0.0).any():
        raise ArgumentError("d must be >= 0: separations are distances between the centres", "d")
    return array


# A time step finer than this (days, some 0.09 s) is below anything a light curve resolves.
TIME_RESOLUTION = 1e-6


def warn_if_coarse(name, values):
    """Warns where times come in a floating type too narrow to resolve them (float32 near BJD
    2.46e6 is 0.25 d apart): they are the caller's, but every flux would be the wrong one."""
    dtype = getattr(values, "dtype", None)
    if dtype is None or dtype.kind != "f" or dtype.itemsize >= 8:
        return
    if isinstance(values, np.ndarray):
        finite = np.abs(values[np.isfinite(values)])
        largest = finite.max() if finite.size else dtype.type(0)
    else:  # a lazy array: judge by its dtype alone
        largest = dtype.type(2.46e6 if np.finfo(dtype).max > 2.46e6 else np.finfo(dtype).max)
    step = float(np.spacing(dtype.type(largest)))
    if step > TIME_RESOLUTION:
        warnings.warn(f"{name} is {dtype}: near {float(largest):.6g} days it resolves only "
                      f"{step:.3g} d; pass float64 times", UserWarning, stacklevel=3)

"""The light-curve formulas transcribed plainly in Python floats.

Python float arithmetic is IEEE double without fused multiply-add and `math` calls the
platform's maths library, so this must agree with the compiled engine bit for bit. The helpers
give C semantics where Python would raise instead of returning inf or NaN.
"""

import math

PI = 3.141592653589793
TWO_PI = 6.283185307179586
NAN = float("nan")


def acos(v):
    return math.acos(v) if -1.0 <= v <= 1.0 else NAN


def power(base, exponent):
    try:
        return math.pow(base, exponent)
    except OverflowError:
        return math.inf
    except ValueError:  # zero to a negative power
        return math.inf if base == 0.0 else NAN


def divide(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if a == 0.0 or a != a:
            return NAN
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def area(d, x, R):
    d, x, R = float(d), float(x), float(R)  # Python floats, not NumPy scalars
    arg1 = divide((d * d + x * x) - R * R, (2 * d) * x)
    arg2 = divide((d * d + R * R) - x * x, (2 * d) * R)
    arg3 = (-d + x + R) * (d + x - R) * (d - x + R) * (d + x + R)
    if not arg3 > 0:
        arg3 = 0.0
    if x <= R - d:
        return PI * x * x
    if x >= R + d:
        return PI * R * R
    return x * x * acos(arg1) + R * R * acos(arg2) - 0.5 * math.sqrt(arg3)


def norm(c1, c2):
    return ((0.5 - c1 * 0.5) + divide(c1, c2 + 2.0)) * TWO_PI


def intensity(x, args):
    x = float(x)
    c1, c2, nrm = (float(a) for a in args)
    if x > 0.99995:
        x = 0.99995
    mu = math.sqrt(1 - x * x)
    return divide(1 - c1 * (1 - power(mu, c2)), nrm)


def flux(d, rprs, c1, c2, fac):
    d, rprs, c1, c2, fac = float(d), float(rprs), float(c1), float(c2), float(fac)
    args = (c1, c2, norm(c1, c2))
    x_in = d - rprs
    if not x_in > 0:
        x_in = 0.0
    x_out = d + rprs
    if not x_out < 1:
        x_out = 1.0
    if x_in >= 1:
        return 1.0
    if x_out - x_in < 1e-7:
        return 1.0
    delta = 0.0
    x = x_in
    dx = fac * acos(x)
    x = x + dx
    A_i = 0.0
    while x < x_out:
        A_f = area(d, x, rprs)
        Int = intensity(x - dx / 2, args)
        delta = delta + (A_f - A_i) * Int
        dx = fac * acos(x)
        x = x + dx
        A_i = A_f
    dx = (x_out - x) + dx
    x = x_out
    A_f = area(d, x_out, rprs)
    Int = intensity(x_out - dx / 2, args)
    delta = delta + (A_f - A_i) * Int
    return 1.0 - delta


def rings(d, rprs, fac):
    """Number of rings the integration of one point uses (0 when it is not integrated)."""
    x_in = d - rprs if d - rprs > 0 else 0.0
    x_out = d + rprs if d + rprs < 1 else 1.0
    if x_in >= 1 or x_out - x_in < 1e-7:
        return 0
    count = 1
    x = x_in + fac * acos(x_in)
    while x < x_out:
        x = x + fac * acos(x)
        count += 1
    return count

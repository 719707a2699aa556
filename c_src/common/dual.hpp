// Forward-mode dual numbers carrying N partial derivatives: enough arithmetic and maths for
// the line-integral kernel and the orbit to be instantiated with them. The value follows the
// same operations as a double would, so it is bit-identical to the double computation.
#pragma once

#include <cmath>

namespace ld {

template <int N>
struct dual {
    double v;     // the value
    double g[N];  // its partial derivatives

    dual() : v(0.0), g{} {}
    dual(double value) : v(value), g{} {}  // NOLINT: a constant converts implicitly

    static dual variable(double value, int i) {
        dual x(value);
        x.g[i] = 1.0;
        return x;
    }
};

inline double value_of(double x) noexcept { return x; }

template <int N>
inline double value_of(const dual<N>& x) noexcept { return x.v; }

#define LD_DUAL_COMPARE(op)                                                                  \
    template <int N>                                                                         \
    inline bool operator op(const dual<N>& a, const dual<N>& b) { return a.v op b.v; }       \
    template <int N>                                                                         \
    inline bool operator op(const dual<N>& a, double b) { return a.v op b; }                 \
    template <int N>                                                                         \
    inline bool operator op(double a, const dual<N>& b) { return a op b.v; }
LD_DUAL_COMPARE(<)
LD_DUAL_COMPARE(>)
LD_DUAL_COMPARE(<=)
LD_DUAL_COMPARE(>=)
LD_DUAL_COMPARE(==)
LD_DUAL_COMPARE(!=)
#undef LD_DUAL_COMPARE

// f(x) with f'(x) given: the chain rule.
template <int N>
inline dual<N> chain(const dual<N>& x, double value, double slope) {
    dual<N> r(value);
    for (int i = 0; i < N; ++i) r.g[i] = slope * x.g[i];
    return r;
}

template <int N>
inline dual<N> operator-(const dual<N>& a) {
    return chain(a, -a.v, -1.0);
}

template <int N>
inline dual<N> operator+(const dual<N>& a, const dual<N>& b) {
    dual<N> r(a.v + b.v);
    for (int i = 0; i < N; ++i) r.g[i] = a.g[i] + b.g[i];
    return r;
}

template <int N>
inline dual<N> operator-(const dual<N>& a, const dual<N>& b) {
    dual<N> r(a.v - b.v);
    for (int i = 0; i < N; ++i) r.g[i] = a.g[i] - b.g[i];
    return r;
}

template <int N>
inline dual<N> operator*(const dual<N>& a, const dual<N>& b) {
    dual<N> r(a.v * b.v);
    for (int i = 0; i < N; ++i) r.g[i] = a.g[i] * b.v + a.v * b.g[i];
    return r;
}

template <int N>
inline dual<N> operator/(const dual<N>& a, const dual<N>& b) {
    const double q = a.v / b.v;
    const double inverse = 1.0 / b.v;  // one division more, however many partials
    dual<N> r(q);
    for (int i = 0; i < N; ++i) r.g[i] = (a.g[i] - q * b.g[i]) * inverse;
    return r;
}

template <int N> inline dual<N> operator+(const dual<N>& a, double b) { return a + dual<N>(b); }
template <int N> inline dual<N> operator+(double a, const dual<N>& b) { return dual<N>(a) + b; }
template <int N> inline dual<N> operator-(const dual<N>& a, double b) { return a - dual<N>(b); }
template <int N> inline dual<N> operator-(double a, const dual<N>& b) { return dual<N>(a) - b; }
template <int N> inline dual<N> operator*(const dual<N>& a, double b) { return chain(a, a.v * b, b); }
template <int N> inline dual<N> operator*(double a, const dual<N>& b) { return chain(b, a * b.v, a); }
template <int N> inline dual<N> operator/(const dual<N>& a, double b) { return chain(a, a.v / b, 1.0 / b); }
template <int N> inline dual<N> operator/(double a, const dual<N>& b) { return dual<N>(a) / b; }

template <int N>
inline dual<N> sqrt(const dual<N>& x) {
    const double s = std::sqrt(x.v);
    return chain(x, s, s > 0.0 ? 0.5 / s : 0.0);  // the derivative at 0 is taken as 0
}

template <int N>
inline dual<N> sin(const dual<N>& x) { return chain(x, std::sin(x.v), std::cos(x.v)); }

template <int N>
inline dual<N> cos(const dual<N>& x) { return chain(x, std::cos(x.v), -std::sin(x.v)); }

template <int N>
inline dual<N> log(const dual<N>& x) { return chain(x, std::log(x.v), 1.0 / x.v); }

template <int N>
inline dual<N> log1p(const dual<N>& x) { return chain(x, std::log1p(x.v), 1.0 / (1.0 + x.v)); }

template <int N>
inline dual<N> exp(const dual<N>& x) {
    const double e = std::exp(x.v);
    return chain(x, e, e);
}


template <int N>
inline dual<N> atan2(const dual<N>& y, const dual<N>& x) {
    const double h = x.v * x.v + y.v * y.v;
    dual<N> r(std::atan2(y.v, x.v));
    for (int i = 0; i < N; ++i) r.g[i] = h > 0.0 ? (x.v * y.g[i] - y.v * x.g[i]) / h : 0.0;
    return r;
}

}  // namespace ld

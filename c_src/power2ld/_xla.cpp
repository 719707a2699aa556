// power2ld._xla: the transit and light-curve models as XLA FFI handlers (typed FFI, CPU), for
// power2ld.jax. The module holds the handlers' addresses in PyCapsules; power2ld.jax registers
// them with XLA on import, so that neither building nor importing this module needs JAX.
//
// A call's inputs are the points (times or separations, batch dimensions first, the points
// last) and one buffer per parameter in the order of transit_parameter_names (or of the law:
// rprs, c1, c2), each of the batch's shape: every leading dimension of an input is either the
// batch's or 1 (broadcast), as jax.vmap's "expand_dims" method passes them. Each parameter set
// of the batch is a row; a row the NumPy functions would refuse gives NaN flux and partials.
// The system handler (the planet's light, the light-travel time) takes the parameters of
// planet_light_parameter_names after the transit's; the transit-times handler takes the transit
// times (batch…, K) after the points. Rows of one transit batch that share the orbit bit for
// bit are channels of one call of the channels' model.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/constants.hpp"
#include "../common/fast_curve.hpp"
#include "../common/laws/power2.hpp"
#include "../common/many_transits.hpp"
#include "../common/model/channel_model.hpp"
#include "../common/model/light_curve_model.hpp"
#include "../common/model/planet_light.hpp"
#include "../common/model/system_exposure_integral.hpp"
#include "../common/model/transit_model.hpp"
#include "../common/work_pool.hpp"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace {

constexpr double degree = 3.141592653589793 / 180.0;  // the double math.radians multiplies by
constexpr std::size_t transit_parameter_count = std::size(ld::transit_parameter_names);
constexpr std::size_t law_parameter_count = 3;  // rprs, c1, c2
constexpr double nan = NAN;
const auto never = [] { return false; };

// A call with partials of at most this many points (times by sub-exposures) runs on the
// calling thread alone. Under XLA the engine's workers compete with XLA's own threads, which
// run the ops around the custom call and watch for more, and below about this size waking
// them costs more than such a call gains from them; the numbers are the same on any number
// of threads.
constexpr std::int64_t one_thread_grad_points = 1024;
std::atomic<bool> small_grad_on_one_thread{true};  // off: as the NumPy call (benchmarks)

// The handlers' threads where they take what the process is allowed: 0 (that), or a count the
// benchmarks set to compare with the NumPy call on as many.
std::atomic<int> handler_threads{0};

int allowed() { return handler_threads.load(std::memory_order_relaxed); }

int grad_threads(std::int64_t points) {
    return points <= one_thread_grad_points &&
                   small_grad_on_one_thread.load(std::memory_order_relaxed)
               ? 1
               : allowed();
}

// How the rows of a batch find their values in an input whose leading dimensions each are the
// batch's or 1: the input's element offset of row r, in units of `inner` elements.
class broadcast {
public:
    broadcast(ffi::Span<const std::int64_t> batch, ffi::Span<const std::int64_t> dims)
        : batch_(batch.begin(), batch.end()), stride_(batch.size(), 0) {
        if (dims.size() < batch.size()) throw std::invalid_argument("an input has too few axes");
        std::int64_t step = 1;
        for (std::size_t k = batch.size(); k-- > 0;) {
            if (dims[k] == batch[k]) {
                stride_[k] = batch[k] == 1 ? 0 : step;
            } else if (dims[k] != 1) {
                throw std::invalid_argument("an input's batch axes differ from the batch's");
            }
            step *= dims[k];
        }
        shared_ = step == 1;
    }

    std::int64_t at(std::int64_t r) const {
        std::int64_t offset = 0;
        for (std::size_t k = batch_.size(); k-- > 0;) {
            offset += (r % batch_[k]) * stride_[k];
            r /= batch_[k];
        }
        return offset;
    }
    bool shared() const noexcept { return shared_; }  // one value for every row

private:
    std::vector<std::int64_t> batch_, stride_;
    bool shared_;
};

// The leading `count` dimensions of a result, and their product.
struct batch_shape {
    ffi::Span<const std::int64_t> dims;
    std::int64_t rows;
};

batch_shape leading(ffi::Span<const std::int64_t> dims, std::size_t count) {
    if (dims.size() < count) throw std::invalid_argument("the result has too few axes");
    std::int64_t rows = 1;
    for (std::size_t k = 0; k < count; ++k) rows *= dims[k];
    return {ffi::Span<const std::int64_t>(dims.begin(), count), rows};
}

// The parameters of every row, table[c·rows + r] for parameter c, from the call's buffers
// args[first …] (one a parameter).
std::vector<double> parameter_table(const ffi::RemainingArgs& args, std::size_t first,
                                    std::size_t count, const batch_shape& batch) {
    if (args.size() != first + count)
        throw std::invalid_argument("the call has " + std::to_string(args.size() - first) +
                                    " parameters, the handler takes " + std::to_string(count));
    std::vector<double> table(count * static_cast<std::size_t>(batch.rows));
    for (std::size_t c = 0; c < count; ++c) {
        auto buffer = args.get<ffi::Buffer<ffi::F64>>(first + c);
        if (!buffer.has_value()) throw std::invalid_argument("parameters must be float64");
        const broadcast where(batch.dims, buffer->dimensions());
        const double* v = buffer->typed_data();
        for (std::int64_t r = 0; r < batch.rows; ++r) table[c * batch.rows + r] = v[where.at(r)];
    }
    return table;
}

// The points of every row, contiguous: the input itself when it already is one row after
// another, else gathered (null for points every row shares: then `shared` is the input).
struct row_points {
    const double* data;
    std::int64_t n;
    bool shared;
    std::vector<double> copy;
};

row_points points_of(ffi::Buffer<ffi::F64> points, const batch_shape& batch) {
    const auto dims = points.dimensions();
    if (dims.size() != batch.dims.size() + 1)
        throw std::invalid_argument("the points need one axis after the batch's");
    row_points p{points.typed_data(), dims[dims.size() - 1], false, {}};
    const broadcast where(batch.dims, ffi::Span<const std::int64_t>(dims.begin(), dims.size() - 1));
    p.shared = where.shared();
    if (p.shared || static_cast<std::int64_t>(points.element_count()) == batch.rows * p.n)
        return p;
    p.copy.resize(static_cast<std::size_t>(batch.rows * p.n));
    for (std::int64_t r = 0; r < batch.rows; ++r)
        for (std::int64_t i = 0; i < p.n; ++i) p.copy[r * p.n + i] = p.data[where.at(r) * p.n + i];
    p.data = p.copy.data();
    return p;
}

// Whether the NumPy functions accept these (the checks of _orbit.orbit_elements and
// _checks.law, inc and w in degrees).
bool law_accepted(double rprs, double c1, double c2) {
    return std::isfinite(rprs) && rprs >= 0.0 && power2::refusal(c1, c2).empty();
}

constexpr bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// Where a parameter is among transit_parameter_names.
constexpr std::size_t slot(const char* name) {
    for (std::size_t c = 0; c < transit_parameter_count; ++c)
        if (same(ld::transit_parameter_names[c], name)) return c;
    return transit_parameter_count;
}
constexpr std::size_t inc_slot = slot("inc"), w_slot = slot("w");
static_assert(inc_slot < transit_parameter_count && w_slot < transit_parameter_count);

bool transit_accepted(const double* e, std::int64_t stride) {
    const auto value = [&](const char* name) { return e[slot(name) * stride]; };
    const double t0 = value("t0"), per = value("per"), rprs = value("rprs"), a = value("a"),
                 inc = value("inc"), c1 = value("c1"), c2 = value("c2"), ecc = value("ecc"),
                 w = value("w");
    return std::isfinite(t0) && std::isfinite(per) && per > 0.0 && std::isfinite(a) && a > 1.0 &&
           std::isfinite(inc) && inc >= 0.0 && inc <= 180.0 && std::isfinite(ecc) &&
           ecc >= 0.0 && ecc < 1.0 && std::isfinite(w) && law_accepted(rprs, c1, c2);
}

// Rows [0, rows) by row(r, nthreads): one row on every thread the process is allowed, as the
// NumPy function computes it; several a row to a thread (the same numbers either way).
template <class Row>
void each_row(std::int64_t rows, double cost, Row&& row, int one_row_threads = -1) {
    if (rows == 1) {
        row(0, one_row_threads < 0 ? allowed() : one_row_threads);
        return;
    }
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    ld::work_pool::instance().run(
        rows, ld::threads_for(cost, allowed()),
        [&](std::int64_t r) {
            if (failed.load(std::memory_order_relaxed)) return;
            try {
                row(r, 1);
            } catch (...) {
                if (!failed.exchange(true)) error = std::current_exception();
            }
        },
        never);
    if (error) std::rethrow_exception(error);
}

// The handler's body, its exceptions as FFI errors.
template <class Body>
ffi::Error guarded(Body&& body) {
    try {
        body();
        return ffi::Error::Success();
    } catch (const std::bad_alloc&) {
        return ffi::Error(ffi::ErrorCode::kResourceExhausted, "power2ld: out of memory");
    } catch (const std::invalid_argument& error) {
        return ffi::Error::InvalidArgument(error.what());
    } catch (const std::exception& error) {
        return ffi::Error::Internal(error.what());
    }
}

void fill(double* begin, std::int64_t count, double value) { std::fill(begin, begin + count, value); }

// A row's `inner` values of an input of shape (batch…, inner), its batch axes each the batch's
// or 1.
struct row_vectors {
    const double* data;
    std::int64_t inner;
    broadcast where;

    const double* of(std::int64_t r) const { return data + where.at(r) * inner; }
};

row_vectors vectors_of(ffi::Buffer<ffi::F64> input, const batch_shape& batch) {
    const auto dims = input.dimensions();
    if (dims.size() != batch.dims.size() + 1)
        throw std::invalid_argument("an input of vectors needs one axis after the batch's");
    return {input.typed_data(), dims[dims.size() - 1],
            broadcast(batch.dims, ffi::Span<const std::int64_t>(dims.begin(), dims.size() - 1))};
}

// The refused rows of a table of transit parameters, every row then made computable: a refused
// row takes the first accepted row's parameters (its results are NaN afterwards), and the
// angles go from degrees to radians. `also(r)`: a row's further conditions.
template <class Also>
std::vector<char> refuse_and_convert(std::vector<double>& table, std::int64_t rows,
                                     Also&& also) {
    std::vector<char> refused(rows);
    std::int64_t accepted = -1;
    for (std::int64_t r = 0; r < rows; ++r) {
        refused[r] = !(transit_accepted(table.data() + r, rows) && also(r));
        if (!refused[r] && accepted < 0) accepted = r;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < transit_parameter_count; ++c) {
            double& value = table[c * rows + r];
            if (refused[r]) value = accepted >= 0 ? table[c * rows + accepted] : 0.0;
            if (c == inc_slot || c == w_slot) value *= degree;
        }
    }
    return refused;
}

// The flux (and partials) buffers of a handler's results: flux (batch…, n), partials
// (batch…, rows, n).
struct results {
    batch_shape batch;
    double* f;
    double* p;
};

template <bool Partials>
results results_of(ffi::RemainingRets& rets) {
    auto flux = rets.get<ffi::Buffer<ffi::F64>>(0);
    if (!flux.has_value()) throw std::invalid_argument("the flux must be float64");
    const auto out_dims = (*flux)->dimensions();
    results out{leading(out_dims, out_dims.size() - 1), (*flux)->typed_data(), nullptr};
    if constexpr (Partials) {
        auto partials = rets.get<ffi::Buffer<ffi::F64>>(1);
        if (!partials.has_value()) throw std::invalid_argument("the partials must be float64");
        out.p = (*partials)->typed_data();
    }
    return out;
}

// The rows refused: NaN flux and partials (`width` rows of them).
void nan_where(const std::vector<char>& refused, std::int64_t n, std::int64_t width,
               double* f, double* p) {
    for (std::size_t r = 0; r < refused.size(); ++r) {
        if (!refused[r]) continue;
        fill(f + r * n, n, nan);
        if (p != nullptr) fill(p + r * width * n, width * n, nan);
    }
}

// The orbit's places among transit_parameter_names, and the law's.
constexpr std::size_t orbit_slots[] = {slot("t0"), slot("per"), slot("a"),
                                       slot("inc"), slot("ecc"), slot("w")};
constexpr std::size_t rprs_slot = slot("rprs"), c1_slot = slot("c1"), c2_slot = slot("c2");

// Whether a batch of several rows at the same times has one orbit, every row's elements equal
// to the first's bit for bit (as _channels.one_orbit asks of a table): then the rows are
// channels of one call, whose orbit is computed once, and each row keeps its bits.
bool on_one_orbit(const std::vector<double>& table, std::int64_t rows, bool shared_times) {
    if (rows < 2 || !shared_times) return false;
    for (const std::size_t c : orbit_slots) {
        const double* column = table.data() + c * rows;
        for (std::int64_t r = 1; r < rows; ++r)
            if (std::memcmp(&column[r], &column[0], sizeof(double)) != 0) return false;
    }
    return true;
}

// The rows of such a batch as channels: fluxes f (rows, n) and, with Partials, partials p
// (rows, transit_partial_rows, n), the channels' model writing them by parameter first.
template <bool Partials>
void channels_call(const std::vector<double>& table, std::int64_t rows, double exp_time, int k,
                   double max_err, const double* t, std::int64_t n, double* f, double* p) {
    const ld::orbit o = ld::transit_parameters::of_column(table.data(), rows, 0).o;
    const ld::channel_table channels{table.data() + rprs_slot * rows,
                                     table.data() + c1_slot * rows,
                                     table.data() + c2_slot * rows, rows};
    if constexpr (!Partials) {
        ld::channel_fluxes<false>(o, channels, nullptr, exp_time, k, max_err, ld::automatic, t, f,
                                  nullptr, n, allowed(), never);
    } else {
        constexpr std::int64_t width = ld::transit_partial_rows;
        std::vector<double> by_parameter(static_cast<std::size_t>(width * rows * n));
        ld::channel_fluxes<true>(o, channels, nullptr, exp_time, k, max_err, ld::automatic, t, f,
                                 by_parameter.data(), n, grad_threads(rows * n * std::max(1, k)),
                                 never);
        for (std::int64_t c = 0; c < width; ++c)
            for (std::int64_t r = 0; r < rows; ++r)
                std::copy_n(by_parameter.data() + (c * rows + r) * n, n, p + (r * width + c) * n);
    }
}

// transit: args t (batch…, n), then the parameters of TRANSIT_PARAMETERS (batch…) with inc
// and w in degrees; result the flux (batch…, n); with partials also (batch…, 9, n) by the rows
// of TRANSIT_PARTIALS, per radian.
template <bool Partials>
ffi::Error transit(ffi::RemainingArgs args, ffi::RemainingRets rets, double exp_time,
                   std::int64_t supersample, double max_err) {
    return guarded([&] {
        const results out = results_of<Partials>(rets);
        auto t_buffer = args.get<ffi::Buffer<ffi::F64>>(0);
        if (!t_buffer.has_value()) throw std::invalid_argument("t must be float64");
        const batch_shape& batch = out.batch;
        const row_points t = points_of(*t_buffer, batch);
        const std::int64_t rows = batch.rows, n = t.n;
        double* const f = out.f;
        double* const p = out.p;
        std::vector<double> table = parameter_table(args, 1, transit_parameter_count, batch);
        const std::vector<char> refused =
            refuse_and_convert(table, rows, [](std::int64_t) { return true; });
        const bool any_accepted = std::find(refused.begin(), refused.end(), 0) != refused.end();
        const int k = static_cast<int>(supersample);
        // Exposures integrated to max_err: each row as the NumPy call computes it, alone.
        const bool integrated = ld::integrates_exposure(exp_time, k);
        if (any_accepted && !integrated && on_one_orbit(table, rows, t.shared)) {
            channels_call<Partials>(table, rows, exp_time, k, max_err, t.data, n, f, p);
        } else if (!Partials && integrated) {
            each_row(rows, static_cast<double>(n) * rows * ld::grad_point_calls,
                     [&](std::int64_t r, int nthreads) {
                if (refused[r]) return;
                ld::transit_fluxes(ld::transit_parameters::of_column(table.data(), rows, r),
                                   exp_time, k, max_err, ld::automatic,
                                   t.data + (t.shared ? 0 : r * n), f + r * n, n, nthreads,
                                   never);
            });
        } else if constexpr (!Partials) {
            if (rows == 1) {
                if (!refused[0])
                    ld::transit_fluxes(ld::transit_parameters::of_column(table.data(), 1, 0),
                                       exp_time, k, max_err, ld::automatic, t.data, f, n,
                                       allowed(), never);
            } else if (any_accepted) {
                std::vector<std::int64_t> offsets;
                if (!t.shared) {
                    offsets.resize(rows + 1);
                    for (std::int64_t r = 0; r <= rows; ++r) offsets[r] = r * n;
                }
                const ld::transit_table many{table.data(), rows, t.data, t.shared ? n : rows * n,
                                             t.shared ? nullptr : offsets.data()};
                ld::many_transits(many, exp_time, k, max_err, ld::automatic, f, allowed(), never);
            }
        } else {
            const std::int64_t width = ld::transit_partial_rows * n;
            const double cost = n * std::max(1, k) * (ld::grad_point_calls + ld::grad_orbit_point_calls);
            each_row(rows, cost * rows, [&](std::int64_t r, int nthreads) {
                if (refused[r]) return;
                ld::transit_fluxes_with_partials(ld::transit_parameters::of_column(table.data(), rows, r), exp_time, k, max_err, ld::automatic,
                                                 t.data + (t.shared ? 0 : r * n), f + r * n,
                                                 p + r * width, n, nthreads, never);
            }, grad_threads(n * std::max(1, k)));
        }
        nan_where(refused, n, ld::transit_partial_rows, f, p);
    });
}

constexpr std::size_t light_parameter_count = std::size(ld::planet_light_parameter_names);

// Whether the rows of a system batch (the transit's parameters converted, then the light's)
// are channels of one lit call: all accepted, at the same times, on one orbit, every row's
// light but fp equal to the first's bit for bit and none dark (a dark row keeps the transit's
// own path).
bool lit_channels(const std::vector<double>& table, std::int64_t rows, bool shared_times,
                  const std::vector<char>& refused) {
    if (!on_one_orbit(table, rows, shared_times)) return false;
    if (std::find(refused.begin(), refused.end(), 1) != refused.end()) return false;
    const double* light = table.data() + transit_parameter_count * rows;
    const auto q = [&](std::size_t c, std::int64_t r) { return light[c * rows + r]; };
    for (std::size_t c = 1; c < light_parameter_count; ++c)
        for (std::int64_t r = 1; r < rows; ++r)
            if (std::memcmp(&light[c * rows + r], &light[c * rows], sizeof(double)) != 0)
                return false;
    const bool others_dark = q(1, 0) == 0.0 && q(3, 0) == 0.0 && q(4, 0) == 0.0;
    for (std::int64_t r = 0; r < rows && others_dark; ++r)
        if (q(0, r) == 0.0) return false;
    return true;
}

// system: args t (batch…, n), the parameters of TRANSIT_PARAMETERS, then those of
// PLANET_LIGHT_PARAMETERS (batch…), inc, w and hotspot_offset in degrees; attributes as
// transit's and the phase function's number, and `delay` (whether rstar is given: else no
// light-travel time, whatever rstar holds); result the flux and, with partials, (batch…, 15, n)
// by the rows of SYSTEM_PARTIALS, per radian. The planet's light of _planet_light.settings.
template <bool Partials>
ffi::Error system(ffi::RemainingArgs args, ffi::RemainingRets rets, double exp_time,
                  std::int64_t supersample, double max_err, std::int64_t phase,
                  std::int64_t delay) {
    return guarded([&] {
        const results out = results_of<Partials>(rets);
        auto t_buffer = args.get<ffi::Buffer<ffi::F64>>(0);
        if (!t_buffer.has_value()) throw std::invalid_argument("t must be float64");
        if (phase != ld::lambert_phase && phase != ld::cosine_phase)
            throw std::invalid_argument("no phase function of that number");
        const row_points t = points_of(*t_buffer, out.batch);
        const std::int64_t rows = out.batch.rows, n = t.n;
        std::vector<double> table =
            parameter_table(args, 1, transit_parameter_count + light_parameter_count, out.batch);
        const double* light = table.data() + transit_parameter_count * rows;
        const auto light_of = [&](std::int64_t r) {
            const auto q = [&](int c) { return light[c * rows + r]; };
            return ld::planet_light_parameters{q(0), q(1), q(2) * degree, q(3), q(4),
                                               delay != 0 ? q(5) : 0.0, static_cast<int>(phase)};
        };
        const std::vector<char> refused = refuse_and_convert(table, rows, [&](std::int64_t r) {
            const auto q = [&](int c) { return light[c * rows + r]; };
            const double fp = q(0), night = q(1), offset = q(2), rstar = q(5);
            return std::isfinite(fp) && fp >= 0.0 && std::isfinite(night) && night >= 0.0 &&
                   std::isfinite(offset) && std::isfinite(q(3)) && std::isfinite(q(4)) &&
                   (delay == 0 || (std::isfinite(rstar) && rstar > 0.0)) &&
                   (phase != ld::lambert_phase || (night == 0.0 && offset == 0.0));
        });
        const int k = static_cast<int>(supersample);
        if constexpr (!Partials) {
            // rows on one orbit whose light differs in fp alone: channels of one call
            if (delay == 0 && !ld::integrates_exposure(exp_time, k) &&
                lit_channels(table, rows, t.shared, refused)) {
                const ld::channel_table channels{table.data() + rprs_slot * rows,
                                                 table.data() + c1_slot * rows,
                                                 table.data() + c2_slot * rows, rows};
                ld::lit_channel_fluxes(ld::transit_parameters::of_column(table.data(), rows, 0).o,
                                       channels, light_of(0), light, exp_time, k, max_err,
                                       ld::automatic, t.data, out.f, n, allowed(), never);
                return;
            }
        }
        const double cost = n * std::max(1, k) * (ld::grad_point_calls + ld::grad_orbit_point_calls);
        constexpr std::int64_t width = ld::system_partial_rows;
        each_row(rows, cost * rows, [&](std::int64_t r, int nthreads) {
            if (refused[r]) return;
            const ld::transit_parameters p = ld::transit_parameters::of_column(table.data(),
                                                                               rows, r);
            const double* tr = t.data + (t.shared ? 0 : r * n);
            double* pr = Partials ? out.p + r * width * n : nullptr;
            if (ld::integrates_exposure(exp_time, k))
                ld::integrated_system_exposures(p, light_of(r), exp_time, max_err,
                                                ld::automatic, tr, out.f + r * n, pr, n,
                                                nthreads, never);
            else
                ld::system_fluxes(p, light_of(r), exp_time, k, max_err, ld::automatic, tr,
                                  out.f + r * n, pr, n, nthreads, never);
        }, Partials ? grad_threads(n * std::max(1, k)) : -1);
        nan_where(refused, n, width, out.f, out.p);
    });
}

// Whether transit times are those _epochs.checked accepts: finite, each 0.5 to 1.5 periods
// after the one before.
bool times_accepted(const double* T, std::int64_t K, double per) {
    if (K < 1 || !std::isfinite(T[0])) return false;
    for (std::int64_t k = 1; k < K; ++k) {
        const double gap = T[k] - T[k - 1];
        if (!(gap > 0.5 * per && gap < 1.5 * per)) return false;
    }
    return true;
}

// transit_epochs: args t (batch…, n), the transit times (batch…, K), then the parameters of
// TRANSIT_PARAMETERS (batch…); attributes as transit's; result the flux and, with partials,
// (batch…, 9, n) as transit's (the row of t0 by the time's own epoch's transit time) and each
// time's epoch (batch…, n), int64.
template <bool Partials>
ffi::Error transit_epochs(ffi::RemainingArgs args, ffi::RemainingRets rets, double exp_time,
                          std::int64_t supersample, double max_err) {
    return guarded([&] {
        const results out = results_of<Partials>(rets);
        auto t_buffer = args.get<ffi::Buffer<ffi::F64>>(0);
        auto times_buffer = args.get<ffi::Buffer<ffi::F64>>(1);
        if (!t_buffer.has_value() || !times_buffer.has_value())
            throw std::invalid_argument("t and the transit times must be float64");
        const row_points t = points_of(*t_buffer, out.batch);
        const row_vectors times = vectors_of(*times_buffer, out.batch);
        const std::int64_t rows = out.batch.rows, n = t.n, K = times.inner;
        std::int64_t* epoch = nullptr;
        if constexpr (Partials) {
            auto epochs = rets.get<ffi::Buffer<ffi::S64>>(2);
            if (!epochs.has_value()) throw std::invalid_argument("the epochs must be int64");
            epoch = (*epochs)->typed_data();
        }
        std::vector<double> table = parameter_table(args, 2, transit_parameter_count, out.batch);
        const std::size_t per_slot = slot("per");
        const std::vector<char> refused = refuse_and_convert(table, rows, [&](std::int64_t r) {
            return times_accepted(times.of(r), K, table[per_slot * rows + r]);
        });
        const int k = static_cast<int>(supersample);
        const double cost = n * std::max(1, k) * (ld::grad_point_calls + ld::grad_orbit_point_calls);
        constexpr std::int64_t width = ld::transit_partial_rows;
        each_row(rows, cost * rows, [&](std::int64_t r, int nthreads) {
            const double* tr = t.data + (t.shared ? 0 : r * n);
            if (refused[r]) {
                if (epoch != nullptr) std::fill(epoch + r * n, epoch + (r + 1) * n, 0);
                return;
            }
            const ld::transit_times epochs(times.of(r), K);
            ld::transit_fluxes_at_epochs(ld::transit_parameters::of_column(table.data(), rows, r),
                                         &epochs, exp_time, k, max_err, ld::automatic, tr,
                                         out.f + r * n, Partials ? out.p + r * width * n : nullptr,
                                         n, nthreads, never);
            if (epoch != nullptr) epochs.epochs_of(tr, n, epoch + r * n);
        }, Partials ? grad_threads(n * std::max(1, k)) : -1);
        nan_where(refused, n, width, out.f, out.p);
    });
}

// How many epochs an exposure's partials by the transit times may reach in the results of
// transit_epochs_integrated.
constexpr std::int64_t exposure_epochs = 2;

// transit_epochs_integrated: transit_epochs<true> with each exposure integrated to max_err
// (supersample the integrated exposure's), its partials by the transit times as
// _exposure.by_epoch_across_boundaries forms them: an exposure that reaches into another epoch
// has those of its stretches in each epoch, each computed again as an exposure of that length
// within one epoch. Results: the flux (batch…, n), the partials (batch…, 9, n) (the row of t0
// unused), and for each exposure the epochs (batch…, 2, n), int64, and the partials by their
// transit times (batch…, 2, n); an exposure whose flux depends on the times of more epochs has
// NaN there.
ffi::Error transit_epochs_integrated(ffi::RemainingArgs args, ffi::RemainingRets rets,
                                     double exp_time, std::int64_t supersample, double max_err) {
    return guarded([&] {
        const results out = results_of<true>(rets);
        auto t_buffer = args.get<ffi::Buffer<ffi::F64>>(0);
        auto times_buffer = args.get<ffi::Buffer<ffi::F64>>(1);
        if (!t_buffer.has_value() || !times_buffer.has_value())
            throw std::invalid_argument("t and the transit times must be float64");
        auto epochs_result = rets.get<ffi::Buffer<ffi::S64>>(2);
        auto by_result = rets.get<ffi::Buffer<ffi::F64>>(3);
        if (!epochs_result.has_value() || !by_result.has_value())
            throw std::invalid_argument("the epochs must be int64 and their partials float64");
        std::int64_t* const epoch_out = (*epochs_result)->typed_data();
        double* const by_out = (*by_result)->typed_data();
        const row_points t = points_of(*t_buffer, out.batch);
        const row_vectors times = vectors_of(*times_buffer, out.batch);
        const std::int64_t rows = out.batch.rows, n = t.n, K = times.inner;
        std::vector<double> table = parameter_table(args, 2, transit_parameter_count, out.batch);
        const std::size_t per_slot = slot("per");
        const std::vector<char> refused = refuse_and_convert(table, rows, [&](std::int64_t r) {
            return times_accepted(times.of(r), K, table[per_slot * rows + r]);
        });
        const int k = static_cast<int>(supersample);
        const bool integrated = ld::integrates_exposure(exp_time, k);
        const double cost = n * (ld::grad_point_calls + ld::grad_orbit_point_calls);
        constexpr std::int64_t width = ld::transit_partial_rows;
        constexpr std::int64_t slots = exposure_epochs;
        each_row(rows, cost * rows, [&](std::int64_t r, int nthreads) {
            const double* tr = t.data + (t.shared ? 0 : r * n);
            std::int64_t* e = epoch_out + r * slots * n;
            double* by = by_out + r * slots * n;
            if (refused[r]) {
                std::fill(e, e + slots * n, 0);
                fill(by, slots * n, nan);
                return;
            }
            const ld::transit_parameters p = ld::transit_parameters::of_column(table.data(),
                                                                               rows, r);
            const ld::transit_times epochs(times.of(r), K);
            double* pr = out.p + r * width * n;
            ld::transit_fluxes_at_epochs(p, &epochs, exp_time, k, max_err, ld::automatic, tr,
                                         out.f + r * n, pr, n, nthreads, never);
            // the row of t0: the partial by the transit time of the epoch of the middle
            const double* by_t0 = pr + slot("t0") * n;
            epochs.epochs_of(tr, n, e);
            for (std::int64_t i = 0; i < n; ++i) {
                e[n + i] = e[i];
                by[i] = by_t0[i];
                by[n + i] = 0.0;
            }
            if (!integrated || K < 2) return;
            for (std::int64_t i = 0; i < n; ++i) {
                const double lo = tr[i] - 0.5 * exp_time, hi = tr[i] + 0.5 * exp_time;
                const std::int64_t first = epochs.epoch_of(lo, e[i]);
                const std::int64_t last = epochs.epoch_of(hi, e[i]);
                // one that touches the star in no epoch has all its partials zero
                if (first == last || !(by_t0[i] != 0.0)) continue;
                std::int64_t found[exposure_epochs];
                double total[exposure_epochs];
                int count = 0;
                bool too_many = false;
                for (std::int64_t j = first; j <= last; ++j) {
                    const double u = j == 0 ? lo : std::max(lo, 0.5 * (epochs.time(j - 1) +
                                                                     epochs.time(j)));
                    const double v = j == K - 1 ? hi : std::min(hi, 0.5 * (epochs.time(j) +
                                                                         epochs.time(j + 1)));
                    if (!(v > u)) continue;
                    const double middle = 0.5 * (u + v);
                    double flux, partials[width];
                    ld::transit_fluxes_at_epochs(p, &epochs, v - u, k, max_err, ld::automatic,
                                                 &middle, &flux, partials, 1, 1, never);
                    const double share = (v - u) / exp_time * partials[slot("t0")];
                    if (!(share != 0.0)) continue;  // no term, whatever its epoch
                    const std::int64_t at = epochs.epoch_of(middle, j);
                    int c = 0;
                    while (c < count && found[c] != at) ++c;
                    if (c == count) {
                        if (count == exposure_epochs) {
                            too_many = true;
                            break;
                        }
                        found[count] = at;
                        total[count++] = 0.0;
                    }
                    total[c] += share;
                }
                if (too_many) {
                    by[i] = by[n + i] = nan;
                    continue;
                }
                e[i] = count > 0 ? found[0] : e[i];
                e[n + i] = count > 1 ? found[1] : e[i];
                by[i] = count > 0 ? total[0] : 0.0;
                by[n + i] = count > 1 ? total[1] : 0.0;
            }
        }, grad_threads(n));
        nan_where(refused, n, width, out.f, out.p);
    });
}

// light_curve: args d (batch…, n), rprs, c1, c2 (batch…); result the flux (batch…, n); with
// partials also (batch…, 4, n) by the rows of LIGHT_CURVE_PARTIALS.
template <bool Partials>
ffi::Error light_curve(ffi::RemainingArgs args, ffi::RemainingRets rets, double max_err) {
    return guarded([&] {
        auto flux = rets.get<ffi::Buffer<ffi::F64>>(0);
        auto d_buffer = args.get<ffi::Buffer<ffi::F64>>(0);
        if (!flux.has_value() || !d_buffer.has_value())
            throw std::invalid_argument("d and the flux must be float64");
        const auto out_dims = (*flux)->dimensions();
        const batch_shape batch = leading(out_dims, out_dims.size() - 1);
        const row_points d = points_of(*d_buffer, batch);
        const std::int64_t rows = batch.rows, n = d.n;
        double* f = (*flux)->typed_data();
        double* p = nullptr;
        constexpr int partial_rows = static_cast<int>(std::size(ld::light_curve_partial_names));
        if constexpr (Partials) {
            auto partials = rets.get<ffi::Buffer<ffi::F64>>(1);
            if (!partials.has_value()) throw std::invalid_argument("the partials must be float64");
            p = (*partials)->typed_data();
        }
        const std::vector<double> table = parameter_table(args, 1, law_parameter_count, batch);
        using model = ld::light_curve_model<Partials>;
        const double cost = n * (Partials ? ld::grad_point_calls : 1.0);
        each_row(rows, cost * rows, [&](std::int64_t r, int nthreads) {
            const double rprs = table[r], c1 = table[rows + r], c2 = table[2 * rows + r];
            double* rows_out[model::outputs];
            rows_out[0] = f + r * n;
            for (int c = 1; c < model::outputs; ++c) rows_out[c] = p + (r * partial_rows + c - 1) * n;
            if (!law_accepted(rprs, c1, c2)) {
                for (int c = 0; c < model::outputs; ++c) fill(rows_out[c], n, nan);
                return;
            }
            model(rprs, c1, c2, max_err, ld::automatic)
                .evaluate(d.data + (d.shared ? 0 : r * n), rows_out, n, nthreads, never);
        }, Partials ? grad_threads(n) : -1);
    });
}

// The attributes of the exposure and the tolerance every transit handler takes.
auto exposure_binding() {
    return ffi::Ffi::Bind()
        .RemainingArgs()
        .RemainingRets()
        .Attr<double>("exp_time")
        .Attr<std::int64_t>("supersample")
        .Attr<double>("max_err");
}

// The system's handlers: those and the phase function and whether the light is delayed.
auto system_binding() {
    return exposure_binding().Attr<std::int64_t>("phase").Attr<std::int64_t>("delay");
}

XLA_FFI_DEFINE_HANDLER(transit_flux, transit<false>, exposure_binding());
XLA_FFI_DEFINE_HANDLER(transit_flux_and_partials, transit<true>, exposure_binding());
XLA_FFI_DEFINE_HANDLER(system_flux, system<false>, system_binding());
XLA_FFI_DEFINE_HANDLER(system_flux_and_partials, system<true>, system_binding());
XLA_FFI_DEFINE_HANDLER(epochs_flux, transit_epochs<false>, exposure_binding());
XLA_FFI_DEFINE_HANDLER(epochs_flux_and_partials, transit_epochs<true>, exposure_binding());
XLA_FFI_DEFINE_HANDLER(epochs_integrated_flux_and_partials, transit_epochs_integrated,
                       exposure_binding());
XLA_FFI_DEFINE_HANDLER(light_curve_flux, light_curve<false>,
                       ffi::Ffi::Bind().RemainingArgs().RemainingRets().Attr<double>("max_err"));
XLA_FFI_DEFINE_HANDLER(light_curve_flux_and_partials, light_curve<true>,
                       ffi::Ffi::Bind().RemainingArgs().RemainingRets().Attr<double>("max_err"));

// A handler with the transit handlers' operands and attributes that writes ones into its
// results: what JAX and XLA cost around the model (benchmarks).
ffi::Error floor_handler(ffi::RemainingArgs, ffi::RemainingRets rets, double, std::int64_t,
                         double) {
    return guarded([&] {
        for (std::size_t i = 0; i < rets.size(); ++i) {
            auto result = rets.get<ffi::Buffer<ffi::F64>>(i);
            if (!result.has_value()) throw std::invalid_argument("the results must be float64");
            fill((*result)->typed_data(), static_cast<std::int64_t>((*result)->element_count()),
                 1.0);
        }
    });
}

XLA_FFI_DEFINE_HANDLER(floor_flux, floor_handler, exposure_binding());
// A new reference to a capsule of the handler (null with an exception set).
PyObject* capsule(XLA_FFI_Handler* handler) {
    return PyCapsule_New(reinterpret_cast<void*>(handler), nullptr, nullptr);
}

PyObject* floor_capsule(PyObject*, PyObject*) { return capsule(floor_flux); }

PyObject* handlers(PyObject*, PyObject*) {
    return Py_BuildValue("{sNsNsNsNsNsNsNsNsN}", "transit", capsule(transit_flux), "transit_grad",
                         capsule(transit_flux_and_partials), "light_curve",
                         capsule(light_curve_flux), "light_curve_grad",
                         capsule(light_curve_flux_and_partials), "system",
                         capsule(system_flux), "system_grad",
                         capsule(system_flux_and_partials), "transit_epochs",
                         capsule(epochs_flux), "transit_epochs_grad",
                         capsule(epochs_flux_and_partials), "transit_epochs_integrated_grad",
                         capsule(epochs_integrated_flux_and_partials));
}

// _small_grad_on_one_thread(on): whether small calls with partials run on one thread (the
// default) or choose threads as the NumPy call does; for the benchmarks' before and after.
PyObject* set_small_grad_on_one_thread(PyObject*, PyObject* on) {
    const int value = PyObject_IsTrue(on);
    if (value < 0) return nullptr;
    small_grad_on_one_thread.store(value != 0, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

// _threads(count): the handlers' threads where they take what the process is allowed (0: that);
// for benchmarks.
PyObject* set_threads(PyObject*, PyObject* count) {
    const long value = PyLong_AsLong(count);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (value < 0 || value > ld::max_threads) {
        PyErr_SetString(PyExc_ValueError, "_threads takes a count from 0 to the engine's ceiling");
        return nullptr;
    }
    handler_threads.store(static_cast<int>(value), std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"handlers", handlers, METH_NOARGS,
     "handlers() -> {name: PyCapsule}: the XLA FFI handlers (typed FFI, CPU) of transit, "
     "light_curve, system and transit_epochs, each also with partials (NAME_grad)"},
    {"_small_grad_on_one_thread", set_small_grad_on_one_thread, METH_O,
     "_small_grad_on_one_thread(on): small calls with partials on one thread (True, the "
     "default) or on the threads the NumPy call chooses (False); for benchmarks"},
    {"_threads", set_threads, METH_O,
     "_threads(count): the handlers' threads where they would take what the process is "
     "allowed (0, the default: that); for benchmarks"},
    {"_floor", floor_capsule, METH_NOARGS,
     "_floor() -> PyCapsule: a handler that takes the transit handler's operands and "
     "attributes and writes ones into its results; for benchmarks (JAX's cost around a "
     "custom call)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "power2ld._xla",
    "power2ld's models as XLA FFI handlers, for power2ld.jax.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__xla(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // The FFI version of the headers the handlers were built with.
    if (PyModule_AddObject(module, "FFI_API_VERSION",
                           Py_BuildValue("(ii)", XLA_FFI_API_MAJOR, XLA_FFI_API_MINOR)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Likelihood compensation: the input shift under which a black-box regression
// model explains observed targets, fitted by proximal gradient steps under an
// elastic-net penalty with sampled local gradients of the model.
//
// The fit works in units of each feature's scale: it steps on u = delta /
// X_scales, along the data term's gradient times X_scales, takes the L1 and
// L2 penalties and the change err_del on u, and reports delta = u x X_scales
// in feature units. Storing a feature in other units (its scale with it) then
// scales its score and changes nothing else; a feature of scale 0 has a data
// gradient of 0 and stays where it is. The random start u0 is a normal draw
// of standard deviation delta_init_scale per feature.
//
// An epoch's step is kept when the objective at the new shift is finite and
// not above the objective at the shift the epoch started from (taken from the
// epoch's first predictions, so no model call more); otherwise the epoch is
// stepped again from that shift with half the rate (the halved rate stays for
// the rest of the run), and a halved step is kept only when it lowers the
// objective. The halving stops when the step no longer changes the shift, or
// changes it without changing the objective: the rate has run below their
// precision, and the epoch leaves the shift where it was and ends the run. A
// non-finite shift is never handed to the model: a step along a non-finite
// gradient (no rate makes it finite) ends the run with that shift. A run whose
// shift never left a random start, or left it without moving any prediction
// from where the start had it, has no answer and raises NoDescentError; a
// shift of zeros is an answer.
//
// Loading imports nothing; NumPy is imported by the operations that use it.
#include "kv/dense.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kd = kv::dense;
KV_MODULE_GLOBALS;

namespace {

const char* const kNoDescent = "no step lowered the objective, so the shift never left its random start";
const char* const kNoneMoved = "the shift moved no prediction from where its random start had it";

py::module_ numpy() { return py::module_::import("numpy"); }

// print(text) / print(text, end=end) on standard output
void emit(py::handle text, const char* end = nullptr) {
  py::object fn = kv::builtins("print");
  if (end)
    fn(text, py::arg("end") = end);
  else
    fn(text);
}

// ---------------------------------------------------------------------------
// Input checks

// Number -> `count` copies as float64 (one entry for the targets); array ->
// flattened, of `count` entries; anything else passes unchanged.
py::object normalise(py::module_& np, py::handle value, py::handle count, bool repeat, const char* message) {
  if (kd::is_number(value)) {
    py::float_ x(kd::number(value));
    if (!repeat) return np.attr("array")(py::make_tuple(x), py::arg("dtype") = np.attr("float64"));
    return np.attr("repeat")(x, count);
  }
  if (py::isinstance(value, np.attr("ndarray"))) {
    py::object flat = value.attr("ravel")();
    if (!py::int_(flat.attr("size")).equal(count)) kv::raise_value_error(message);
    return flat;
  }
  return py::reinterpret_borrow<py::object>(value);
}

[[noreturn]] void bad_deviation(double v) {
  kv::raise_value_error(kv::str(kv::format(
      "sigma_yf must be a finite number above 0 for every record (the standard deviation of the model's "
      "residuals), got {}",
      py::float_(v))));
}

[[noreturn]] void tiny_deviation(double v) {
  kv::raise_value_error(kv::str(kv::format(
      "sigma_yf must be a finite number above 0 for every record, large enough that 1 / sigma_yf**2 is finite "
      "(the standard deviation of the model's residuals), got {}",
      py::float_(v))));
}

[[noreturn]] void not_real(py::handle sigma) {
  kv::raise_type_error(kv::str(kv::format(
      "sigma_yf must be a real number or real numbers, one per record (the standard deviation of the model's "
      "residuals), got {!r}",
      sigma)));
}

// One spread as the float64 of its value; a value float64 cannot hold (a
// signalling NaN, an integer past its range) is refused like NaN.
double spread(py::handle value) {
  try {
    return kd::number(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// sigma_yf as float64 spreads, `ntest` of them: a real number of any kind
// serves every record; an array-like (array, pandas Series, list, tuple) holds
// one real number per record. Every spread must be finite and above 0.
kd::Array read_spreads(py::module_& np, py::handle sigma, py::ssize_t ntest) {
  kd::Array out;
  if (kd::is_real_value(sigma)) {
    out = kd::empty(ntest);
    const double v = spread(sigma);
    std::fill_n(out.mutable_data(), ntest, v);
  } else {
    if (PyUnicode_Check(sigma.ptr()) || PyBytes_Check(sigma.ptr()) || PyByteArray_Check(sigma.ptr())) not_real(sigma);
    py::array values;
    try {
      values = np.attr("asarray")(sigma);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      not_real(sigma);
    }
    const char kind = values.dtype().kind();
    if (kind == 'O') {
      out = kd::empty(values.size());
      double* o = out.mutable_data();
      for (py::handle entry : values.attr("flat")) {
        if (!kd::is_real_value(entry)) not_real(sigma);
        *o++ = spread(entry);
      }
    } else if (kd::is_real_kind(kind)) {
      out = kd::as_array(values.attr("ravel")());
    } else {
      not_real(sigma);
    }
    if (out.size() != ntest) kv::raise_value_error("Xtest and sigma_yf have inconsistent sizes");
  }
  const double* v = out.data();
  for (py::ssize_t i = 0; i < ntest; ++i) {
    if (!(std::isfinite(v[i]) && v[i] > 0)) bad_deviation(v[i]);
    if (!std::isfinite(1 / (v[i] * v[i]))) tiny_deviation(v[i]);  // its square underflows
  }
  return out;
}

const char* const kBadScales =
    "X_scales must be a finite number of at least 0 for every feature (the scale of variation of the feature), "
    "got {}";

// Scales of a real kind, read as float64, are checked; others pass as they are.
void check_scale_values(py::handle scales) {
  if (py::isinstance<py::array>(scales)) kd::check_real_at_least_zero(py::reinterpret_borrow<py::array>(scales), kBadScales);
}

py::object verify_input_lc(py::object Xtest, py::object ytest, py::object X_scales, py::object sigma_yf) {
  py::module_ np = numpy();
  if (!py::isinstance(Xtest, np.attr("ndarray"))) kv::raise_type_error("Xtest must be a numpy array");
  if (py::int_(Xtest.attr("ndim")).cast<long>() == 1) Xtest = Xtest.attr("reshape")(1, -1);
  auto [ntest, m] = kv::unpack<2>(Xtest.attr("shape"));
  py::object y = py::reinterpret_borrow<py::object>(ytest);
  if (kd::is_number(ytest)) {
    y = normalise(np, ytest, ntest, false, "");
  } else if (py::isinstance(ytest, np.attr("ndarray"))) {
    y = normalise(np, ytest, ntest, true, "Xtest and ytest have inconsistent sizes");
  }
  py::object scales = normalise(np, X_scales, m, true, "Xtest and X_scales have inconsistent sizes");
  check_scale_values(scales);
  return py::make_tuple(Xtest, y, scales, read_spreads(np, sigma_yf, ntest.cast<py::ssize_t>()));
}

// ---------------------------------------------------------------------------
// Proximal step of the L1 penalty (soft thresholding), in place

// The masks come from the unchanged input and are applied in order, so the
// element-wise form below matches the masked assignments for any mu.
bool prox_in_place(py::handle phi, py::handle mu) {
  // without NumPy loaded phi cannot be one of its arrays
  if (!kd::is_number(mu) || !PyDict_GetItemString(PyImport_GetModuleDict(), "numpy")) return false;
  if (!py::isinstance<py::array>(phi)) return false;
  py::array arr = py::reinterpret_borrow<py::array>(phi);
  if (!arr.dtype().is(py::dtype::of<double>()) || !(arr.flags() & py::array::c_style) || !arr.writeable())
    return false;
  const double u = kd::number(mu);
  double* p = static_cast<double*>(arr.mutable_data());
  for (py::ssize_t i = 0, n = arr.size(); i < n; ++i) {
    const double x = p[i];
    double v = x;
    if (std::fabs(x) <= u) v = 0.0;
    if (x < -1 * u) v = v + u;
    if (x > u) v = v - u;
    p[i] = v;
  }
  return true;
}

py::object prox_l1(py::object phi, py::object mu) {
  if (prox_in_place(phi, mu)) return phi;
  // any array-like value: absolute value, comparison, masks, item assignment
  py::object neg_mu = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(-1).ptr(), mu.ptr()));
  if (!neg_mu) throw py::error_already_set();
  py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(phi.ptr()));
  if (!magnitude) throw py::error_already_set();
  py::object mask1 = py::reinterpret_steal<py::object>(PyObject_RichCompare(magnitude.ptr(), mu.ptr(), Py_LE));
  if (!mask1) throw py::error_already_set();
  py::object mask2 = py::reinterpret_steal<py::object>(PyObject_RichCompare(phi.ptr(), neg_mu.ptr(), Py_LT));
  if (!mask2) throw py::error_already_set();
  py::object mask3 = py::reinterpret_steal<py::object>(PyObject_RichCompare(phi.ptr(), mu.ptr(), Py_GT));
  if (!mask3) throw py::error_already_set();
  phi[mask1] = py::int_(0);
  phi[mask2] = py::object(phi[mask2]) + mu;
  phi[mask3] = py::object(phi[mask3]) - mu;
  return phi;
}

// ---------------------------------------------------------------------------
// Local gradient by Gaussian perturbation sampling with an intercept

py::object estimate_local_gradient_mulicpt(py::object x0, py::object predict_proba, py::object X_scales,
                                           py::object N_grad, py::object seed) {
  py::module_ np = numpy();
  py::object rng = np.attr("random").attr("default_rng")(seed);
  const py::ssize_t m = py::len(x0);
  const py::ssize_t n = py::int_(N_grad).cast<py::ssize_t>();
  if (n < 1) kv::raise_value_error("N_grad must be at least 1");
  kd::Array h = kd::as_array(rng.attr("normal")(0, X_scales, py::arg("size") = py::make_tuple(n, m)));
  kd::Array x = kd::exact(x0, m, "x0");

  kd::Array points = kd::empty(n, m);
  {
    const double* hp = h.data();
    const double* xp = x.data();
    double* out = points.mutable_data();
    for (py::ssize_t j = 0; j < n; ++j)
      for (py::ssize_t k = 0; k < m; ++k) out[j * m + k] = hp[j * m + k] + xp[k];
  }
  py::object predictions = predict_proba(points);

  py::object squared = py::reinterpret_steal<py::object>(PyNumber_Power(X_scales.ptr(), py::int_(2).ptr(), Py_None));
  if (!squared) throw py::error_already_set();
  kd::Series var(squared.attr("reshape")(1, -1), m, "X_scales");

  kd::Array f = kd::as_array(predictions);
  const py::ssize_t nf = f.size();
  if (nf != n && nf != 1)
    kv::raise_value_error("predict_proba returned " + std::to_string(nf) + " values for " + std::to_string(n) +
                          " points");
  const double* fp = f.data();
  double mean = 0.0;
  for (py::ssize_t j = 0; j < nf; ++j) mean += fp[j];
  mean /= static_cast<double>(nf);

  kd::Array grad = kd::empty(m);
  double* g = grad.mutable_data();
  const double* hp = h.data();
  for (py::ssize_t k = 0; k < m; ++k) g[k] = 0.0;
  if (nf == n) {
    for (py::ssize_t j = 0; j < n; ++j) {
      const double t = fp[j] - mean;
      for (py::ssize_t k = 0; k < m; ++k) g[k] += hp[j * m + k] * t / var[k];
    }
  }
  for (py::ssize_t k = 0; k < m; ++k) g[k] /= static_cast<double>(n);
  return grad;
}

// ---------------------------------------------------------------------------
// Likelihood compensation

// Epoch of the progress test; an interval below 1 is refused.
py::object reporting_every(py::handle reporting_interval, py::handle itr_max) {
  int is_auto = PyObject_RichCompareBool(reporting_interval.ptr(), py::str("auto").ptr(), Py_EQ);
  if (is_auto < 0) throw py::error_already_set();
  if (is_auto) {
    py::object tenth = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(itr_max.ptr(), py::int_(10).ptr()));
    if (!tenth) throw py::error_already_set();
    py::int_ every = kv::to_int(tenth);
    // fewer than 10 epochs: report every epoch
    return every.cast<long long>() < 1 ? py::int_(1) : every;
  }
  int below = PyObject_RichCompareBool(reporting_interval.ptr(), py::int_(1).ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  if (below) kv::raise_value_error("reporting_interval must be at least 1");
  return py::reinterpret_borrow<py::object>(reporting_interval);
}

// How the halvings of one epoch end.
enum class Step { Kept, Stalled, NotFinite };

bool all_finite(const double* v, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

bool same(const double* a, const double* b, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool all_zero(const double* v, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i)
    if (v[i] != 0) return false;
  return true;
}

bool is_multiple(long long epoch, py::handle every) {
  py::object rest = py::reinterpret_steal<py::object>(PyNumber_Remainder(py::int_(epoch).ptr(), every.ptr()));
  if (!rest) throw py::error_already_set();
  int zero = PyObject_RichCompareBool(rest.ptr(), py::int_(0).ptr(), Py_EQ);
  if (zero < 0) throw py::error_already_set();
  return zero == 1;
}

py::object lc(py::object Xtest, py::object ytest, py::object predict_proba, py::object X_scales, py::object sigma_yf,
              py::object l2_arg, py::object l1_ratio_arg, py::object lr_arg, py::object lr_shrinkage_arg,
              py::object itr_max_arg, py::object err_th_arg, py::object reporting_interval, py::object N_grad,
              py::object delta_init_scale, py::object seed, py::object verbose) {
  py::module_ np = numpy();

  const double err_th = kd::number(err_th_arg);
  const long long digits_err = kv::to_int(py::float_(std::fabs(std::log10(err_th)))).cast<long long>() + 1;
  py::object every = reporting_every(reporting_interval, itr_max_arg);
  py::object itr_index = py::reinterpret_steal<py::object>(PyNumber_Index(itr_max_arg.ptr()));
  if (!itr_index) throw py::error_already_set();
  const long long itr_max = itr_index.cast<long long>();
  if (itr_max < 1) kv::raise_value_error("itr_max must be at least 1");

  auto checked = kv::unpack<4>(G("verify_input_lc")(Xtest, ytest, X_scales, sigma_yf));
  py::object x_in = checked[0], y_in = checked[1], scales = checked[2], sigma = checked[3];

  py::object sigma_sq = py::reinterpret_steal<py::object>(PyNumber_Power(sigma.ptr(), py::int_(2).ptr(), Py_None));
  if (!sigma_sq) throw py::error_already_set();
  py::object lam_obj = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::int_(1).ptr(), sigma_sq.ptr()));
  if (!lam_obj) throw py::error_already_set();
  auto [ntest_obj, m_obj] = kv::unpack<2>(x_in.attr("shape"));
  const py::ssize_t ntest = ntest_obj.cast<py::ssize_t>();
  const py::ssize_t m = m_obj.cast<py::ssize_t>();
  kd::Series lam(lam_obj, ntest, "sigma_yf");
  kd::Series y(y_in, ntest, "ytest");
  kd::Array xa = kd::as_array(x_in);
  const double* xp = xa.data();
  // the fit's unit of each feature
  kd::Series scale_of(scales, m, "X_scales");
  std::vector<double> s(m);
  for (py::ssize_t k = 0; k < m; ++k) s[k] = scale_of[k];
  kd::check_finite_at_least_zero(s.data(), m, kBadScales);

  const double l2 = kd::number(l2_arg);
  const double l1_ratio = kd::number(l1_ratio_arg);
  const double lr_shrinkage = kd::number(lr_shrinkage_arg);
  double lr = kd::number(lr_arg);

  // the random start, in units of each feature's scale
  py::object rng = np.attr("random").attr("default_rng")(seed);
  kd::Array u0_arr = kd::exact(rng.attr("normal")(0, delta_init_scale, m), m, "delta0");
  const double* u0 = u0_arr.data();
  std::vector<double> u(u0, u0 + m);

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u_old(m, inf), ldy(ntest), dpsi(m), start(m);
  double objective_old = -inf;
  kd::Array grads = kd::empty(m, ntest);
  double* gp = grads.mutable_data();
  for (py::ssize_t i = 0; i < m * ntest; ++i) gp[i] = 0.0;
  kd::Array phi = kd::empty(m);
  double* ph = phi.mutable_data();
  for (py::ssize_t k = 0; k < m; ++k) ph[k] = 0.0;
  py::list obj_values, diff_delta, diff_obs;

  const double half_log_2pi = 0.5 * std::log(2.0 * M_PI);
  py::object estimate = G("estimate_local_gradient_mulicpt");
  py::object prox = G("prox_l1");
  py::int_ dd(digits_err + 2), digits(digits_err);
  // a change in fixed point with digits_err decimals, at least digits_err + 2 wide
  auto change = [&](const char* templ, double v) {
    return py::str(templ).attr("format")(py::float_(v), py::arg("dd") = dd, py::arg("digits") = digits);
  };

  // the records shifted by delta = u x X_scales
  auto shifted = [&]() {
    kd::Array out = kd::empty(ntest, m);
    double* o = out.mutable_data();
    for (py::ssize_t n = 0; n < ntest; ++n)
      for (py::ssize_t k = 0; k < m; ++k) o[n * m + k] = xp[n * m + k] + u[k] * s[k];
    return out;
  };
  // objective at the current shift from the predictions there
  auto objective_of = [&](const std::vector<double>& f) {
    double l1_term = 0.0;
    for (py::ssize_t n = 0; n < ntest; ++n) {
      const double r = y[n] - f[n];
      l1_term += lam[n] * (r * r);
    }
    l1_term /= 2.0 * static_cast<double>(ntest);
    double sq = 0.0, ab = 0.0;
    for (py::ssize_t k = 0; k < m; ++k) {
      sq += u[k] * u[k];
      ab += std::fabs(u[k]);
    }
    return l1_term + 0.5 * l2 * sq + l2 * l1_ratio * ab - half_log_2pi;
  };
  auto predict = [&](const kd::Array& x) {
    kd::Series f(predict_proba(x), ntest, "predict_proba result");
    std::vector<double> out(ntest);
    for (py::ssize_t n = 0; n < ntest; ++n) out[n] = f[n];
    return out;
  };

  // predictions at the random start and at the current shift
  std::vector<double> f_start, f_now;
  long long itr = 0;
  double err_del = 0.0, err_obs = 0.0, objective = 0.0;
  Step step = Step::Stalled;
  for (itr = 0; itr < itr_max; ++itr) {
    kd::Array x = shifted();
    f_now = predict(x);
    if (itr == 0) f_start = f_now;
    for (py::ssize_t n = 0; n < ntest; ++n) ldy[n] = lam[n] * (y[n] - f_now[n]);

    const double* rows = x.data();
    for (py::ssize_t n = 0; n < ntest; ++n) {
      kd::Array point = kd::empty(m);
      double* pp = point.mutable_data();
      for (py::ssize_t k = 0; k < m; ++k) pp[k] = rows[n * m + k];
      kd::Array g = kd::exact(
          estimate(point, predict_proba, py::arg("X_scales") = scales, py::arg("N_grad") = N_grad,
                   py::arg("seed") = seed),
          m, "gradient estimate");
      const double* gv = g.data();
      for (py::ssize_t k = 0; k < m; ++k) gp[k * ntest + n] = gv[k];
    }

    // gradient of the data term in units of each scale; a feature of scale 0 does not move
    for (py::ssize_t k = 0; k < m; ++k) {
      double sum = 0.0;
      for (py::ssize_t n = 0; n < ntest; ++n) sum += gp[k * ntest + n] * ldy[n];
      dpsi[k] = s[k] == 0 ? 0.0 : sum / (-1.0 * static_cast<double>(ntest)) * s[k];
    }
    const double objective_start = objective_of(f_now);
    start = u;
    // no rate makes a step along a non-finite gradient finite
    const bool steerable = all_finite(dpsi.data(), m);

    double rate = lr;
    step = Step::Stalled;
    for (bool halved = false;; halved = true) {
      for (py::ssize_t k = 0; k < m; ++k) ph[k] = start[k] * (1 - rate * l2) - rate * dpsi[k];
      kd::Array stepped = kd::exact(prox(phi, py::float_(rate * l2 * l1_ratio)), m, "prox_l1 result");
      const double* sp = stepped.data();
      for (py::ssize_t k = 0; k < m; ++k) u[k] = sp[k];
      if (!all_finite(u.data(), m)) {
        if (!steerable) {
          step = Step::NotFinite;
          break;
        }
      } else {
        const bool unmoved = same(u.data(), start.data(), m);
        std::vector<double> f2 = predict(shifted());
        objective = objective_of(f2);
        if (std::isfinite(objective) && !(objective > objective_start)) {
          // a halved step that leaves the objective where it was is below the precision
          // of the shift or of the objective
          if (!halved || objective < objective_start) {
            step = Step::Kept;
            f_now = std::move(f2);
          }
          break;
        }
        if (unmoved) break;  // the rate is below the shift's precision
      }
      if (rate == 0 || !std::isfinite(rate)) break;  // halving no longer changes the rate
      rate = rate / 2;
    }
    if (step == Step::Kept) {
      lr = rate;
    } else if (step == Step::Stalled) {
      u = start;
      objective = objective_start;
    } else {
      objective = std::numeric_limits<double>::quiet_NaN();  // the model never saw this shift
    }
    obj_values.append(py::float_(objective));

    double num = 0.0, den = 0.0;
    for (py::ssize_t k = 0; k < m; ++k) {
      const double ddd = u[k] + u0[k];
      num += (ddd - u_old[k]) * (ddd - u_old[k]);
      den += ddd * ddd;
    }
    err_del = std::sqrt(num / den);
    err_obs = std::fabs(objective - objective_old) / std::fabs(objective);
    diff_delta.append(py::float_(err_del));
    diff_obs.append(py::float_(err_obs));

    if (step != Step::Kept || (err_del <= err_th && err_obs <= err_th)) break;

    u_old = u;
    objective_old = objective;
    lr = lr * lr_shrinkage;

    if (is_multiple(itr + 1, every) && kv::truthy(verbose)) {
      emit(kv::format("{:4d}: ", py::int_(itr + 1)), "");
      emit(change("diff_obs={:{dd}.{digits}f}, ", err_obs), "");
      emit(change("diff_del={:{dd}.{digits}f}, ", err_del), "");
      emit(kv::format("obj.value={}", py::float_(objective)));
    }
  }
  const long long epochs = itr < itr_max ? itr + 1 : itr_max;
  emit(py::str("finished:itr={},change_del={:{dd}.{digits}f}")
            .attr("format")(py::int_(epochs), py::float_(err_del), py::arg("dd") = dd, py::arg("digits") = digits));

  kd::Array delta = kd::empty(m);
  double* d = delta.mutable_data();
  for (py::ssize_t k = 0; k < m; ++k) d[k] = u[k] * s[k];
  // a random start is no answer, nor a shift that moved no prediction from there;
  // a zero shift is
  if (!all_zero(d, m)) {
    if (same(u.data(), u0, m)) kv::raise(G("NoDescentError"), kNoDescent);
    if (step != Step::NotFinite && f_now == f_start) kv::raise(G("NoDescentError"), kNoneMoved);
  }

  py::dict params;
  params["gradients"] = grads;
  params["obj_values"] = np.attr("array")(obj_values);
  params["itr"] = py::int_(epochs);
  params["lr_final"] = py::float_(lr);
  params["diff_delta"] = diff_delta;
  params["diff_obs"] = diff_obs;
  return py::make_tuple(delta, params);
}

}  // namespace

PYBIND11_MODULE(probe_core, m) {
  G.bind(m);
  kv::ClassBuilder(G, "NoDescentError", py::make_tuple(kv::builtins("ArithmeticError")))
      .doc("Raised by lc when the fit has no answer: the shift never left its random start, or moved no "
           "prediction from where the start had it.")
      .finish();

  m.def("lc", &lc, "Likelihood-compensation shift of the inputs (one score per feature) and the run details.",
        py::arg("Xtest"), py::arg("ytest"), py::arg("predict_proba"), py::arg("X_scales") = 1,
        py::arg("sigma_yf") = 1, py::arg("l2") = 0.1, py::arg("l1_ratio") = 0.5, py::arg("lr") = 0.05,
        py::arg("lr_shrinkage") = 0.9, py::arg("itr_max") = 50, py::arg("err_th") = 1e-4,
        py::arg("reporting_interval") = "auto", py::arg("N_grad") = 500, py::arg("delta_init_scale") = 1e-8,
        py::arg("seed") = 1, py::arg("verbose") = false);
  m.def("verify_input_lc", &verify_input_lc, "Checks and normalises the inputs of lc.", py::arg("Xtest"),
        py::arg("ytest"), py::arg("X_scales"), py::arg("sigma_yf"));
  m.def("prox_l1", &prox_l1, "Soft thresholding of phi by mu, in place; returns phi.", py::arg("phi"),
        py::arg("mu"));
  m.def("estimate_local_gradient_mulicpt", &estimate_local_gradient_mulicpt,
        "Gradient of predict_proba at x0 from Gaussian perturbations and a linear surrogate with intercept.",
        py::arg("x0"), py::arg("predict_proba"), py::arg("X_scales"), py::arg("N_grad") = 1000,
        py::arg("seed") = 100);
}

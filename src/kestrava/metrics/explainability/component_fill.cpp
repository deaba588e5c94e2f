// Imputation of missing cells from a low-rank (principal component) model of
// standardised data: each record's latent coordinates are fitted to its
// observed cells and the missing cells are read back from the model.
#include "kv/dense.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kd = kv::dense;
KV_MODULE_GLOBALS;

namespace {

// Solves the symmetric positive definite system a z = b in place (Cholesky).
void solve_spd(std::vector<double>& a, std::vector<double>& b, py::ssize_t k) {
  for (py::ssize_t j = 0; j < k; ++j) {
    double s = a[j * k + j];
    for (py::ssize_t p = 0; p < j; ++p) s -= a[j * k + p] * a[j * k + p];
    const double l = std::sqrt(s);
    a[j * k + j] = l;
    for (py::ssize_t i = j + 1; i < k; ++i) {
      double t = a[i * k + j];
      for (py::ssize_t p = 0; p < j; ++p) t -= a[i * k + p] * a[j * k + p];
      a[i * k + j] = t / l;
    }
  }
  for (py::ssize_t i = 0; i < k; ++i) {
    double t = b[i];
    for (py::ssize_t p = 0; p < i; ++p) t -= a[i * k + p] * b[p];
    b[i] = t / a[i * k + i];
  }
  for (py::ssize_t i = k - 1; i >= 0; --i) {
    double t = b[i];
    for (py::ssize_t p = i + 1; p < k; ++p) t -= a[p * k + i] * b[p];
    b[i] = t / a[i * k + i];
  }
}

// X: D rows (variables) by N columns (records), NaN where missing; w: D by K
// loadings (a vector for one component); mu: D means or one for all.
// Returns (completed X, K by N latent coordinates).
py::object impute_transfer(py::object X, py::object w, py::object mu) {
  kd::Array x = kd::as_array(X);
  if (x.ndim() != 2) kv::raise_value_error("X must be a two-dimensional array (variables by records)");
  const py::ssize_t dims = x.shape(0), n = x.shape(1);
  kd::Array loadings = kd::as_array(w);
  if (loadings.ndim() < 1 || loadings.ndim() > 2 || loadings.shape(0) != dims)
    kv::raise_value_error("w must hold one row of loadings per row of X (" + std::to_string(dims) + ")");
  const py::ssize_t k = loadings.ndim() == 1 ? 1 : loadings.shape(1);
  kd::Series means(mu, dims, "mu");
  const double* wp = loadings.data();
  const double* xp = x.data();

  kd::Array out = kd::empty(dims, n);
  kd::Array latent = kd::empty(k, n);
  double* op = out.mutable_data();
  double* zp = latent.mutable_data();
  std::vector<double> a(k * k), b(k);
  for (py::ssize_t c = 0; c < n; ++c) {
    std::fill(a.begin(), a.end(), 0.0);
    std::fill(b.begin(), b.end(), 0.0);
    for (py::ssize_t d = 0; d < dims; ++d) {
      const double v = xp[d * n + c];
      if (std::isnan(v)) continue;
      const double r = v - means[d];
      for (py::ssize_t i = 0; i < k; ++i) {
        b[i] += wp[d * k + i] * r;
        for (py::ssize_t j = 0; j < k; ++j) a[i * k + j] += wp[d * k + i] * wp[d * k + j];
      }
    }
    // a small ridge keeps the fit defined when few cells are observed
    double trace = 0.0;
    for (py::ssize_t i = 0; i < k; ++i) trace += a[i * k + i];
    const double ridge = 1e-8 * (1.0 + trace / static_cast<double>(k));
    for (py::ssize_t i = 0; i < k; ++i) a[i * k + i] += ridge;
    solve_spd(a, b, k);
    for (py::ssize_t i = 0; i < k; ++i) zp[i * n + c] = b[i];
    for (py::ssize_t d = 0; d < dims; ++d) {
      const double v = xp[d * n + c];
      if (!std::isnan(v)) {
        op[d * n + c] = v;
        continue;
      }
      double s = means[d];
      for (py::ssize_t i = 0; i < k; ++i) s += wp[d * k + i] * b[i];
      op[d * n + c] = s;
    }
  }
  return py::make_tuple(out, latent);
}

}  // namespace

PYBIND11_MODULE(component_fill, m) {
  G.bind(m);
  m.def("impute_transfer", &impute_transfer,
        "Completes the NaN cells of X (variables by records) from the loadings w and means mu; returns "
        "(completed X, latent coordinates).",
        py::arg("X"), py::arg("w"), py::arg("mu"));
}

// ProtoDash prototype selection: greedily picks the candidate rows that best
// represent a data set under a Gaussian kernel, re-solving the non-negative
// prototype weights after every pick.
//
// With target rows X, candidate rows Y (columns scaled by their spread over Y;
// a column that holds one value over Y is left out of the distances) and
// Gaussian kernel k, the weights w >= 0 on the
// chosen set S maximise  f(w) = w.mu_S - 1/2 w' K_SS w,  where
// mu_j = mean_i k(y_j, x_i) and K_ab = k(y_a, y_b). Each step adds the
// candidate with the largest gradient mu_j - (K w)_j.
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Matrix {
  Py_ssize_t rows = 0, cols = 0;
  std::vector<double> v;
  const double* row(Py_ssize_t i) const { return v.data() + i * cols; }
};

Matrix to_matrix(py::handle value, const char* name) {
  py::object converted = G("np").attr("ascontiguousarray")(value, py::arg("dtype") = G("np").attr("float64"));
  Array a = py::reinterpret_borrow<Array>(converted);
  if (a.ndim() != 2)
    kv::raise_value_error(std::string(name) + " must be a two-dimensional array, got " + std::to_string(a.ndim()) +
                          " dimension(s)");
  Matrix m;
  m.rows = a.shape(0);
  m.cols = a.shape(1);
  m.v.assign(a.data(), a.data() + m.rows * m.cols);
  for (double x : m.v)
    if (!std::isfinite(x))
      kv::raise_value_error(std::string(name) + " holds missing or infinite values; prototypes need finite numbers");
  return m;
}

// Columns are scaled by their spread among the candidates, so that no feature
// dominates the kernel by its unit alone. A column on which every candidate
// holds the same value tells them apart in nothing: it is left out of both
// matrices, so that a target far from that value cannot push every kernel value
// to zero. Other columns without a usable spread stay as they are.
void scale_columns(Matrix& x, Matrix& y) {
  std::vector<Py_ssize_t> kept;
  for (Py_ssize_t c = 0; c < y.cols; ++c) {
    bool constant = true;
    for (Py_ssize_t r = 1; r < y.rows && constant; ++r) constant = y.v[r * y.cols + c] == y.v[c];
    if (constant) continue;
    kept.push_back(c);
    double mean = 0.0;
    for (Py_ssize_t r = 0; r < y.rows; ++r) mean += y.v[r * y.cols + c];
    mean /= static_cast<double>(y.rows);
    double var = 0.0;
    for (Py_ssize_t r = 0; r < y.rows; ++r) {
      double d = y.v[r * y.cols + c] - mean;
      var += d * d;
    }
    double sd = std::sqrt(var / static_cast<double>(y.rows));
    if (!(sd > 0.0) || !std::isfinite(sd)) continue;
    for (Py_ssize_t r = 0; r < y.rows; ++r) y.v[r * y.cols + c] /= sd;
    for (Py_ssize_t r = 0; r < x.rows; ++r) x.v[r * x.cols + c] /= sd;
  }
  if (static_cast<Py_ssize_t>(kept.size()) == y.cols) return;
  for (Matrix* m : {&x, &y}) {
    std::vector<double> v;
    v.reserve(m->rows * kept.size());
    for (Py_ssize_t r = 0; r < m->rows; ++r)
      for (Py_ssize_t c : kept) v.push_back(m->v[r * m->cols + c]);
    m->v = std::move(v);
    m->cols = static_cast<Py_ssize_t>(kept.size());
  }
}

double kernel(const double* a, const double* b, Py_ssize_t d, double gamma) {
  double s = 0.0;
  for (Py_ssize_t i = 0; i < d; ++i) {
    double t = a[i] - b[i];
    s += t * t;
  }
  return std::exp(-gamma * s);
}

// Solves K_PP z = b_P by Cholesky; false when K_PP is not positive definite.
bool solve_spd(const std::vector<double>& K, int n, const std::vector<int>& P, const std::vector<double>& b,
               std::vector<double>& z) {
  const int p = static_cast<int>(P.size());
  std::vector<double> L(static_cast<size_t>(p) * p, 0.0);
  double diag_max = 0.0;
  for (int i = 0; i < p; ++i) diag_max = std::max(diag_max, K[P[i] * n + P[i]]);
  const double floor = 1e-13 * std::max(diag_max, 1e-300);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = K[P[i] * n + P[j]];
      for (int k = 0; k < j; ++k) s -= L[i * p + k] * L[j * p + k];
      if (i == j) {
        if (!(s > floor)) return false;
        L[i * p + i] = std::sqrt(s);
      } else {
        L[i * p + j] = s / L[j * p + j];
      }
    }
  }
  std::vector<double> y(p);
  for (int i = 0; i < p; ++i) {
    double s = b[P[i]];
    for (int k = 0; k < i; ++k) s -= L[i * p + k] * y[k];
    y[i] = s / L[i * p + i];
  }
  z.assign(p, 0.0);
  for (int i = p - 1; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < p; ++k) s -= L[k * p + i] * z[k];
    z[i] = s / L[i * p + i];
  }
  return true;
}

// Non-negative maximiser of w.b - 1/2 w'Kw (K n x n, positive semi-definite),
// by the active-set method of Lawson and Hanson.
std::vector<double> nonnegative_weights(const std::vector<double>& K, const std::vector<double>& b, int n) {
  std::vector<double> w(n, 0.0), g(n), z;
  std::vector<char> free(n, 0);
  double scale = 1.0;
  for (double v : b) scale = std::max(scale, std::fabs(v));
  const double tol = 1e-12 * scale;
  const int limit = 3 * n + 10;
  for (int outer = 0; outer < limit; ++outer) {
    for (int i = 0; i < n; ++i) {
      double s = b[i];
      for (int j = 0; j < n; ++j) s -= K[i * n + j] * w[j];
      g[i] = s;
    }
    int t = -1;
    double best = tol;
    for (int i = 0; i < n; ++i)
      if (!free[i] && g[i] > best) {
        best = g[i];
        t = i;
      }
    if (t < 0) break;
    free[t] = 1;
    for (int inner = 0; inner < limit; ++inner) {
      std::vector<int> P;
      for (int i = 0; i < n; ++i)
        if (free[i]) P.push_back(i);
      if (!solve_spd(K, n, P, b, z)) {
        // the new direction adds nothing independent: keep the weights found
        free[t] = 0;
        return w;
      }
      bool positive = true;
      for (double v : z) positive = positive && v > 0.0;
      if (positive) {
        for (size_t i = 0; i < P.size(); ++i) w[P[i]] = z[i];
        break;
      }
      double alpha = 1.0;
      for (size_t i = 0; i < P.size(); ++i)
        if (z[i] <= 0.0) {
          double wi = w[P[i]];
          alpha = std::min(alpha, wi / (wi - z[i]));
        }
      for (size_t i = 0; i < P.size(); ++i) {
        int k = P[i];
        w[k] += alpha * (z[i] - w[k]);
        if (w[k] <= 1e-15 * scale) {
          w[k] = 0.0;
          free[k] = 0;
        }
      }
    }
  }
  return w;
}

py::object heuristic_set_selection(py::object X, py::object Y, py::object m, py::object sigma) {
  PyObject* count_obj = PyNumber_Index(m.ptr());
  if (!count_obj) throw py::error_already_set();
  long long count = PyLong_AsLongLong(count_obj);
  Py_DECREF(count_obj);
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (count < 1) kv::raise_value_error("The number of prototypes m must be at least 1, got " + std::to_string(count));
  double width = 0.0;  // none: sqrt(columns / 2), so that the kernel is exp(-|a - b|^2 / columns)
  if (!sigma.is_none()) {
    width = kv::to_double(sigma);
    if (!(width > 0.0) || !std::isfinite(width)) kv::raise_value_error("The kernel width sigma must be a positive number");
  }

  Matrix x = to_matrix(X, "X");
  Matrix y = to_matrix(Y, "Y");
  if (x.cols != y.cols)
    kv::raise_value_error("X and Y must have the same number of columns, got " + std::to_string(x.cols) + " and " +
                          std::to_string(y.cols));
  if (x.rows == 0) kv::raise_value_error("X holds no rows to represent");
  if (y.rows == 0) kv::raise_value_error("Y holds no candidate rows to choose prototypes from");

  const Py_ssize_t ny = y.rows, nx = x.rows, all_columns = y.cols;
  const int k = static_cast<int>(std::min<long long>(count, ny));
  std::vector<int> chosen;
  std::vector<double> weights, values;
  {
    py::gil_scoped_release unlocked;
    scale_columns(x, y);
    const Py_ssize_t d = y.cols;  // the columns compared; the default width counts them all
    const double gamma =
        width > 0.0 ? 1.0 / (2.0 * width * width) : 1.0 / static_cast<double>(std::max<Py_ssize_t>(all_columns, 1));
    std::vector<double> mu(ny, 0.0);
    for (Py_ssize_t j = 0; j < ny; ++j) {
      double s = 0.0;
      for (Py_ssize_t i = 0; i < nx; ++i) s += kernel(y.row(j), x.row(i), d, gamma);
      mu[j] = s / static_cast<double>(nx);
    }
    std::vector<std::vector<double>> columns;  // K(., s) for every chosen s
    std::vector<char> taken(ny, 0);
    std::vector<double> w;
    for (int step = 0; step < k; ++step) {
      Py_ssize_t pick = -1;
      double best = -std::numeric_limits<double>::infinity();
      for (Py_ssize_t j = 0; j < ny; ++j) {
        if (taken[j]) continue;
        double grad = mu[j];
        for (size_t c = 0; c < columns.size(); ++c) grad -= columns[c][j] * w[c];
        if (grad > best) {
          best = grad;
          pick = j;
        }
      }
      taken[pick] = 1;
      chosen.push_back(static_cast<int>(pick));
      std::vector<double> column(ny);
      for (Py_ssize_t j = 0; j < ny; ++j) column[j] = kernel(y.row(j), y.row(pick), d, gamma);
      columns.push_back(std::move(column));

      const int s = static_cast<int>(chosen.size());
      std::vector<double> K(static_cast<size_t>(s) * s), b(s);
      for (int a = 0; a < s; ++a) {
        b[a] = mu[chosen[a]];
        for (int c = 0; c < s; ++c) K[a * s + c] = columns[c][chosen[a]];
      }
      w = nonnegative_weights(K, b, s);
      double value = 0.0;
      for (int a = 0; a < s; ++a) {
        double kw = 0.0;
        for (int c = 0; c < s; ++c) kw += K[a * s + c] * w[c];
        value += w[a] * b[a] - 0.5 * w[a] * kw;
      }
      values.push_back(value);
    }
    weights = w;
  }
  py::array_t<double> out_w(static_cast<Py_ssize_t>(weights.size()));
  std::copy(weights.begin(), weights.end(), out_w.mutable_data());
  py::array_t<Py_ssize_t> out_s(static_cast<Py_ssize_t>(chosen.size()));
  std::copy(chosen.begin(), chosen.end(), out_s.mutable_data());
  py::array_t<double> out_v(static_cast<Py_ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out_v.mutable_data());
  return py::make_tuple(out_w, out_s, out_v);
}

}  // namespace

PYBIND11_MODULE(exemplar_solver, m) {
  G.bind(m);
  G.import_module("numpy", "np");

  m.def("HeuristicSetSelection", &heuristic_set_selection, py::arg("X"), py::arg("Y"), py::arg("m"),
        py::arg("sigma") = py::none(),
        "ProtoDash: chooses up to m rows of Y that best represent the rows of X.\n\n"
        "Columns are scaled by their standard deviation over Y and compared with the Gaussian\n"
        "kernel exp(-|a - b|^2 / (2 sigma^2)); without sigma, 2 sigma^2 is the number of\n"
        "columns; a column that holds one value over Y is left out of the distances.\n"
        "Returns (weights, indexes, objective values):\n"
        "the non-negative weights of the chosen rows, their row positions in Y in the order\n"
        "chosen, and the objective after each pick.");
}

// Numeric utilities beside likelihood compensation: anomaly scores, predictive
// uncertainty from similarity-weighted residuals, row-normalised kernel
// weights, a categorical conversion and a time-series plot.
//
// Loading imports nothing; every function imports what it uses when called.
#include "kv/dense.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
namespace kd = kv::dense;
// Turns arrays, DataFrames and a Python prediction callable into scores, weights, indicator
// columns or a figure. The main path starts in quantify_uncertainty, which checks its arrays,
// obtains row-normalised weights, and applies them to the squared training residuals. The weights
// come from a dispatcher that picks the one-matrix or two-matrix entry point, and both end in the
// same raw loops over contiguous doubles. These steps find one another by name through G, so G
// must be bound to the module before one of them runs. Scoring, categorical conversion and
// plotting stand alone and share no data with that path.
KV_MODULE_GLOBALS;

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

// ---------------------------------------------------------------------------
// Similarity weights

enum class Kernel { T, Gauss, Uniform };

// Matches by Python equality against the three accepted names, case included, so "T" is refused
// with ValueError just like an unknown word.
Kernel kernel_of(py::handle kernel) {
  auto is = [&](const char* name) {
    int eq = PyObject_RichCompareBool(kernel.ptr(), py::str(name).ptr(), Py_EQ);
    // A negative result means a Python exception is already pending; it has to be thrown here,
    // because reading it as "not equal" would carry on with the error still set.
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
  };
  if (is("t")) return Kernel::T;
  if (is("gauss")) return Kernel::Gauss;
  if (is("uniform")) return Kernel::Uniform;
  kv::raise(kv::builtins("ValueError"), kv::format("{}: undefined", kernel));
}

// Two-dimensional float64 form of a data matrix; too few dimensions fail as
// NumPy's row sums do.
kd::Array matrix(py::module_& np, py::handle v) {
  kd::Array a = kd::as_array(v);
  if (a.ndim() < 2) kv::raise(np.attr("exceptions").attr("AxisError"), 1, a.ndim());
  // similarity addresses entry (i, k) as i * m + k, which holds only for exactly two dimensions.
  if (a.ndim() > 2) kv::raise_value_error("data matrices must be two-dimensional, got " + std::to_string(a.ndim()) +
                                          " dimensions");
  return a;
}

// Row-normalised kernel weights from squared distances; `same` is the pair of
// matrices whose self-weights become zero.
py::object similarity(const double* x, py::ssize_t n, const double* y, py::ssize_t ntrain, py::ssize_t m,
                      bool symmetric, Kernel kernel, double eta, double dof, bool zero_diagonal) {
  // Squared row norms are computed once per record, so each pair later costs only one dot product.
  // x is read as n by m and y as ntrain by m, both row after row; a symmetric caller must pass the
  // same data twice with ntrain equal to n.
  std::vector<double> x2(n), y2(ntrain);
  for (py::ssize_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (py::ssize_t k = 0; k < m; ++k) s += x[i * m + k] * x[i * m + k];
    x2[i] = s;
  }
  for (py::ssize_t j = 0; j < ntrain; ++j) {
    double s = 0.0;
    for (py::ssize_t k = 0; k < m; ++k) s += y[j * m + k] * y[j * m + k];
    y2[j] = s;
  }
  kd::Array out = kd::empty(n, ntrain);
  double* g = out.mutable_data();
  // The t weight is (1 + d2 / (eta^2 * dof)) ^ (-(dof + 1) / 2). With eta 1, dof 3 and a squared
  // distance of 3, the base is 2 and the power -2, giving 0.25.
  const double t_scale = eta * eta * dof;
  const double t_power = -0.5 * (dof + 1);
  const double g_scale = eta * eta;
  // whole and half-whole powers (every whole degree of freedom) by products
  const double twice = -2.0 * t_power;
  // Twice the exponent must be a whole number from 1 to 16, which covers whole degrees of freedom
  // 0 to 15; other values go through std::pow.
  const bool by_products = twice >= 1 && twice <= 16 && twice == std::floor(twice);
  // The exponent splits into whole factors and perhaps one square root. Dof 3 gives twice = 4, so
  // two factors and no root; dof 2 gives twice = 3, so one factor and a root, that is base^1.5.
  const int whole = static_cast<int>(twice) / 2;
  const bool half = static_cast<int>(twice) % 2 == 1;
  // Builds the positive power first and inverts once at the end, since t_power is negative in this
  // branch.
  auto t_weight = [&](double base) {
    if (!by_products) return std::pow(base, t_power);
    double p = half ? std::sqrt(base) : 1.0;
    for (int i = 0; i < whole; ++i) p *= base;
    return 1.0 / p;
  };
  // Maps a squared distance to an unnormalised weight. Uniform ignores both the distance and eta,
  // so after normalisation it yields a plain average over the records left in the row.
  auto weight = [&](double d2) {
    switch (kernel) {
      case Kernel::T: return t_weight(1 + d2 / t_scale);
      case Kernel::Gauss: return std::exp(-0.5 * d2 / g_scale);
      case Kernel::Uniform: return 1.0;
    }
    return 1.0;
  };
  auto dot = [&](py::ssize_t i, py::ssize_t j) {
    double s = 0.0;
    for (py::ssize_t k = 0; k < m; ++k) s += x[i * m + k] * y[j * m + k];
    return s;
  };
  // D2 = -2.0 * (X . Y^T) + |x_i|^2 + |y_j|^2, in that order of operations
  if (symmetric) {
    // Visits each unordered pair once and reuses its dot product for both mirrored cells, which
    // halves the dot products off the diagonal.
    for (py::ssize_t i = 0; i < n; ++i) {
      g[i * n + i] = weight(-2.0 * dot(i, i) + x2[i] + y2[i]);
      for (py::ssize_t j = i + 1; j < n; ++j) {
        const double p = -2.0 * dot(i, j);
        g[i * n + j] = weight(p + x2[i] + y2[j]);
        // The mirrored cell is evaluated again rather than copied: adding the two norms in the
        // other order can round differently, and this order is the one the general branch uses for
        // that cell.
        g[j * n + i] = weight(p + x2[j] + y2[i]);
      }
    }
  } else {
    for (py::ssize_t i = 0; i < n; ++i)
      for (py::ssize_t j = 0; j < ntrain; ++j) g[i * ntrain + j] = weight(-2.0 * dot(i, j) + x2[i] + y2[j]);
  }
  // Must come before the row sums, so that the remaining weights of the row share the full total
  // of 1.
  if (zero_diagonal)
    for (py::ssize_t i = 0; i < n && i < ntrain; ++i) g[i * ntrain + i] = 0.0;
  // Divides each row by its own sum: a row of 0, 0.25, 0.25 becomes 0, 0.5, 0.5. The result is
  // therefore not symmetric in general, even when the raw weights were.
  for (py::ssize_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (py::ssize_t j = 0; j < ntrain; ++j) s += g[i * ntrain + j];
    for (py::ssize_t j = 0; j < ntrain; ++j) g[i * ntrain + j] /= s;
  }
  return out;
}

// Weights each record of Xtrain for each record of X. Both must have the same number of columns,
// and the result has one row per record of X.
py::object normalized_similarity_weight_two(py::object X, py::object Xtrain, py::object eta, py::object kernel,
                                            py::object deg_freedom, py::object zero_diagonal) {
  py::module_ np = numpy();
  kd::Array x = matrix(np, X);
  kd::Array y = matrix(np, Xtrain);
  const py::ssize_t n = x.shape(0), m = x.shape(1), ntrain = y.shape(0);
  if (y.shape(1) != m)
    kv::raise_value_error(kv::format("shapes ({}, {}) and ({}, {}) not aligned: {} (dim 1) != {} (dim 0)", n, m,
                                     y.shape(1), ntrain, m, y.shape(1)));
  const Kernel k = kernel_of(kernel);
  // self-weights go only when the two matrices are one and the same data
  bool same = false;
  // Equality is exact and by position: one differing value, a different row order or a NaN
  // anywhere makes the matrices count as different data, and then zero_diagonal has no effect.
  if (n == ntrain) {
    same = true;
    const double* a = x.data();
    const double* b = y.data();
    for (py::ssize_t i = 0; i < n * m && same; ++i) same = a[i] == b[i];
  }
  const bool zero = same && kv::truthy(zero_diagonal);
  // Takes the general branch even for identical matrices; the symmetric shortcut is left to the
  // one-matrix entry point.
  return similarity(x.data(), n, y.data(), ntrain, m, false, k, kd::number(eta), kd::number(deg_freedom), zero);
}

// Weights the records of X against each other by passing the same buffer as both matrices. No
// comparison of contents is needed, so zero_diagonal applies directly.
py::object normalized_similarity_weight_one(py::object X, py::object eta, py::object kernel, py::object deg_freedom,
                                            py::object zero_diagonal) {
  numpy();
  kd::Array x = kd::as_array(X);
  auto [n_obj, m_obj] = kv::unpack<2>(x.attr("shape"));
  const py::ssize_t n = n_obj.cast<py::ssize_t>(), m = m_obj.cast<py::ssize_t>();
  const Kernel k = kernel_of(kernel);
  const bool zero = kv::truthy(zero_diagonal);
  return similarity(x.data(), n, x.data(), n, m, true, k, kd::number(eta), kd::number(deg_freedom), zero);
}

// Chooses the entry point by whether Xtrain is given. The arguments are passed by position, so
// their order must stay in step with both signatures.
py::object normalized_similarity_weight(py::object X, py::object Xtrain, py::object eta, py::object kernel,
                                        py::object deg_freedom, py::object zero_diagonal) {
  if (Xtrain.is_none()) return G("normalized_similarity_weight_one")(X, eta, kernel, deg_freedom, zero_diagonal);
  return G("normalized_similarity_weight_two")(X, Xtrain, eta, kernel, deg_freedom, zero_diagonal);
}

// ---------------------------------------------------------------------------
// Anomaly score and predictive uncertainty

py::object anomaly_score(py::object X, py::object y, py::object predict_proba, py::object sigma_yf, py::object Xtrain,
                         py::object ytrain) {
  numpy();
  double sigma_sq;
  // Both training arrays are needed to estimate the spread, and sigma_yf is then ignored. If
  // either is None, sigma_yf alone decides.
  if (!Xtrain.is_none() && !ytrain.is_none()) {
    // population deviation of the training residuals
    kd::Array yt = kd::as_array(ytrain);
    const py::ssize_t nt = yt.size();
    kd::Series ft(predict_proba(Xtrain), nt, "predict_proba result");
    const double* yp = yt.data();
    std::vector<double> r(nt);
    double mean = 0.0;
    // Stores each residual while summing, so the second pass can centre them without asking the
    // model again.
    for (py::ssize_t i = 0; i < nt; ++i) mean += (r[i] = yp[i] - ft[i]);
    mean /= static_cast<double>(nt);
    double var = 0.0;
    for (py::ssize_t i = 0; i < nt; ++i) var += (r[i] - mean) * (r[i] - mean);
    // Divides by the count, not the count less one: residuals 1 and 3 have mean 2 and variance (1
    // + 1) / 2 = 1.
    sigma_sq = var / static_cast<double>(nt);
  } else {
    const double s = kd::number(sigma_yf);
    sigma_sq = s * s;
  }
  // y needs a flatten method, so a NumPy array works while a plain list or number fails here.
  kd::Array flat = kd::as_array(y.attr("flatten")());
  const py::ssize_t n = flat.size();
  kd::Series f(predict_proba(X), n, "predict_proba result");
  const double* yp = flat.data();
  // The part of the Gaussian log density that is the same for every record, computed once outside
  // the loop.
  const double a1 = -0.5 * std::log(2 * M_PI) - 0.5 * std::log(sigma_sq);
  kd::Array out = kd::empty(n);
  double* a = out.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    const double r = yp[i] - f[i];
    const double a2 = -(r * r) / (2 * sigma_sq);
    // The sign is turned so that a larger score means a less likely target. With variance 1 and
    // residual 2, a1 is about -0.919 and a2 is -2, so the score is about 2.919. A small variance
    // can make scores negative, because a density may exceed 1.
    a[i] = -(a1 + a2);
  }
  return out;
}

// Raises TypeError for a wrong kind or dimension count and ValueError for mismatched sizes. The
// dimension checks come first because the size checks index both shape tuples at 0 or 1.
py::object verify_input_quantify_uncertainty(py::object Xtest, py::object Xtrain, py::object ytrain) {
  py::module_ np = numpy();
  py::object ndarray = np.attr("ndarray");
  // The type test comes first, so an object without ndim is reported as a wrong type and not as a
  // missing attribute.
  auto has_dims = [&](py::handle v, long dims) {
    return py::isinstance(v, ndarray) && py::int_(v.attr("ndim")).cast<long>() == dims;
  };
  if (!has_dims(Xtest, 2)) kv::raise_type_error("Xtest must be a 2D ndarray");
  if (!has_dims(Xtrain, 2)) kv::raise_type_error("Xtrain must be a 2D ndarray");
  if (!has_dims(ytrain, 1)) kv::raise_type_error("ytrain must be a 1D ndarray");
  py::tuple train_shape = Xtrain.attr("shape");
  if (!py::int_(py::len(ytrain)).equal(train_shape[0])) kv::raise_value_error("len(ytrain) must be Xtrain.shape[0]");
  py::tuple test_shape = Xtest.attr("shape");
  if (!test_shape[1].equal(train_shape[1])) kv::raise_value_error("Xtest.shape[1] must be Xtrain.shape[1]");
  return py::none();
}

// Computes sqrt(b / (a - 1)) per test record, where b grows with the similarity-weighted mean of
// squared training residuals. A test record near badly predicted training records therefore gets a
// larger value.
py::object quantify_uncertainty(py::object predict_proba, py::object Xtest, py::object Xtrain, py::object ytrain,
                                py::object bb0, py::object bb1, py::object a0, py::object kernel, py::object eta,
                                py::object deg_freedom) {
  numpy();
  G("verify_input_quantify_uncertainty")(Xtest, Xtrain, ytrain);
  int is_auto = PyObject_RichCompareBool(a0.ptr(), py::str("auto").ptr(), Py_EQ);
  if (is_auto < 0) throw py::error_already_set();
  py::object prior = a0;
  // With "auto", a - 1 becomes 0.5 * (1 + bb1), the same factor that multiplies the weighted
  // residuals in b. The result then reduces to sqrt(bb0 / (0.5 * (1 + bb1)) + wd).
  if (is_auto) prior = py::float_(1 + 0.5 * kd::number(bb1));
  // Python addition accepts any numeric kind of a0. A given a0 has to exceed 0.5, or a - 1 below
  // is not positive.
  py::object a_obj = py::reinterpret_steal<py::object>(PyNumber_Add(prior.ptr(), py::float_(0.5).ptr()));
  if (!a_obj) throw py::error_already_set();
  const double a = kd::number(a_obj);

  // Zeroing the diagonal matters when Xtest is the training data itself: a record's own residual
  // then does not count towards its own uncertainty.
  kd::Array w = kd::as_array(G("normalized_similarity_weight")(Xtest, Xtrain, eta, kernel, deg_freedom,
                                                               py::arg("zero_diagonal") = true));
  kd::Array yt = kd::as_array(ytrain);
  const py::ssize_t ntrain = yt.size();
  kd::Series ft(predict_proba(Xtrain), ntrain, "predict_proba result");
  // The loop below reads the weights through a raw pointer with a stride of ntrain, so a result of
  // another shape would be read out of place.
  if (w.ndim() != 2 || w.shape(1) != ntrain)
    kv::raise_value_error("similarity weights must have one column per training record");
  const py::ssize_t ntest = w.shape(0);
  std::vector<double> dy2(ntrain);
  const double* yp = yt.data();
  // Squared residuals do not depend on the test record, so they are computed once and shared by
  // all rows.
  for (py::ssize_t j = 0; j < ntrain; ++j) {
    const double r = yp[j] - ft[j];
    dy2[j] = r * r;
  }
  const double b0 = kd::number(bb0), b1 = kd::number(bb1);
  const double* wp = w.data();
  kd::Array out = kd::empty(ntest);
  double* s = out.mutable_data();
  for (py::ssize_t i = 0; i < ntest; ++i) {
    // The weights of a row sum to 1, so wd is a weighted mean of squared residuals.
    double wd = 0.0;
    for (py::ssize_t j = 0; j < ntrain; ++j) wd += wp[i * ntrain + j] * dy2[j];
    const double b = b0 + 0.5 * (1 + b1) * wd;
    // With the defaults a is 1.5, so a wd of 0.05 gives b = 0.1 + 0.025 = 0.125 and sqrt(0.125 /
    // 0.5) = 0.5.
    s[i] = std::sqrt(b / (a - 1));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Categorical conversion

py::object convert_nonnumerical_categoricals(py::object X0, py::object dtype) {
  py::module_ pd = py::module_::import("pandas");
  py::module_ np = numpy();
  py::module_ warnings = py::module_::import("warnings");
  auto [n_obj, m_obj] = kv::unpack<2>(X0.attr("shape"));
  py::object n = n_obj, m = m_obj;
  py::object frame = X0;
  // Other two-dimensional inputs are wrapped, so that the column selection below has labels to
  // work with.
  if (!py::isinstance(frame, pd.attr("DataFrame"))) frame = pd.attr("DataFrame")(X0);
  // The result starts from the numeric columns and gains one indicator block per accepted column.
  py::object out = frame.attr("_get_numeric_data")();
  // A set difference has no fixed order, so the order of the indicator blocks need not follow the
  // columns of the input.
  py::object candidates = py::set(frame.attr("columns")).attr("__sub__")(py::set(out.attr("columns")));
  for (py::handle name : candidates) {
    py::object column = frame[name];
    py::object converted = pd.attr("to_numeric")(column, py::arg("errors") = "coerce");
    // Coercion turns entries that are not numbers into NaN, so a column goes on only if at least
    // one entry fails to convert or is missing.
    if (!kv::truthy(converted.attr("isna")().attr("any")())) continue;
    py::object distinct = column.attr("nunique")();
    // m is the column count of the input, not of the growing result, so the outcome does not
    // depend on the order of the columns. With 10 rows and 3 columns, 6 distinct values are
    // accepted and 7 are dropped with a warning; missing entries are not counted as a value.
    if ((distinct + m) >= n) {
      warnings.attr("warn")(kv::format("{} dropped: cardinality too large", name));
      continue;
    }
    py::object block = pd.attr("get_dummies")(column, py::arg("prefix") = name, py::arg("prefix_sep") = "_",
                                              py::arg("dtype") = dtype);
    // get_dummies marks a missing entry with 0 in every indicator. Writing NaN over those rows
    // keeps "unknown" apart from "none of these values".
    block.attr("loc")[py::make_tuple(column.attr("isna")(), py::slice(py::none(), py::none(), py::none()))] =
        np.attr("nan");
    py::list parts;
    parts.append(out);
    parts.append(block);
    // Joins side by side by row label; both parts come from the same frame and so carry the same
    // index.
    out = pd.attr("concat")(parts, py::arg("axis") = 1);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Time-series plot

py::object plot_timeseries(py::object ts, py::object yN, py::object ypred, py::object band, py::object figsize,
                           py::object label_yN, py::object label_ypred, py::object xlim, py::object ylim,
                           py::object fontsize_ylabel, py::object fontsize_legend, py::object fontsize_title,
                           py::object fontsize_xtick, py::object fontsize_ytick, py::object label_y,
                           py::object label_title, py::object linewidth_yN, py::object linewidth_ypred) {
  py::module_ plt = py::module_::import("matplotlib.pyplot");
  py::module_ sns = py::module_::import("seaborn");
  // Changes matplotlib's global style, which outlasts this call. It runs before the figure is
  // created so that the new axes pick the style up.
  sns.attr("set")();
  auto [fig, ax] = kv::unpack<2>(plt.attr("subplots")(py::arg("figsize") = figsize));
  ax.attr("set_ylabel")(label_y, py::arg("fontsize") = fontsize_ylabel, py::arg("fontname") = "Arial");
  // Each limit is read by index 0 and 1, so any indexable pair serves; None leaves the range to
  // matplotlib.
  if (!xlim.is_none()) ax.attr("set_xlim")(xlim[py::int_(0)], xlim[py::int_(1)]);
  if (!ylim.is_none()) ax.attr("set_ylim")(ylim[py::int_(0)], ylim[py::int_(1)]);
  ax.attr("plot")(ts, yN, py::arg("color") = "black", py::arg("linestyle") = "solid",
                  py::arg("linewidth") = linewidth_yN, py::arg("label") = label_yN);
  // The band is a half-width around the prediction, so it needs ypred as well: a prediction of 5
  // with a band of 2 shades 3 to 7. Python arithmetic lets arrays, Series and scalars work alike
  // and builds new objects for both edges.
  if (!band.is_none()) {
    py::object lower = py::reinterpret_steal<py::object>(PyNumber_Subtract(ypred.ptr(), band.ptr()));
    if (!lower) throw py::error_already_set();
    py::object upper = py::reinterpret_steal<py::object>(PyNumber_Add(band.ptr(), ypred.ptr()));
    if (!upper) throw py::error_already_set();
    ax.attr("fill_between")(py::arg("x") = ts, py::arg("y1") = lower, py::arg("y2") = upper,
                            py::arg("alpha") = 0.2, py::arg("color") = "red");
  }
  if (!ypred.is_none())
    ax.attr("plot")(ts, ypred, py::arg("color") = "red", py::arg("linestyle") = "solid",
                    py::arg("linewidth") = linewidth_ypred, py::arg("label") = label_ypred);
  // Comes after the plot calls because the legend collects the labelled lines already on the axes;
  // the band has no label and gets no entry.
  ax.attr("legend")(py::arg("fontsize") = fontsize_legend);
  ax.attr("set_title")(label_title, py::arg("fontsize") = fontsize_title);
  ax.attr("tick_params")(py::arg("axis") = "x", py::arg("labelsize") = fontsize_xtick);
  ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = fontsize_ytick);
  fig.attr("tight_layout")();
  // Follows tight_layout because it sets the bottom margin for the slanted date labels, which
  // tight_layout would otherwise recompute.
  fig.attr("autofmt_xdate")();
  // The figure is neither shown nor closed here; both are left to the caller.
  return py::make_tuple(fig, ax);
}

}  // namespace

// Default arguments are turned into Python objects once, at load. The names registered for the
// weight and check functions are also the ones looked up through G, so renaming one means changing
// its callers too.
PYBIND11_MODULE(probe_aids, m) {
  G.bind(m);

  m.def("anomaly_score", &anomaly_score,
        "Negative Gaussian log-likelihood of each observed target around the model's prediction.", py::arg("X"),
        py::arg("y"), py::arg("predict_proba"), py::arg("sigma_yf") = 1, py::arg("Xtrain") = py::none(),
        py::arg("ytrain") = py::none());
  m.def("verify_input_quantify_uncertainty", &verify_input_quantify_uncertainty,
        "Checks the arrays of quantify_uncertainty.", py::arg("Xtest"), py::arg("Xtrain"), py::arg("ytrain"));
  m.def("normalized_similarity_weight", &normalized_similarity_weight,
        "Row-normalised kernel weights of Xtrain's records (X's own when Xtrain is None) for each record of X.",
        py::arg("X"), py::arg("Xtrain") = py::none(), py::arg("eta") = 1, py::arg("kernel") = "t",
        py::arg("deg_freedom") = 3, py::arg("zero_diagonal") = true);
  m.def("normalized_similarity_weight_two", &normalized_similarity_weight_two,
        "Row-normalised kernel weights between the records of X and Xtrain.", py::arg("X"), py::arg("Xtrain"),
        py::arg("eta") = 1, py::arg("kernel") = "t", py::arg("deg_freedom") = 3, py::arg("zero_diagonal") = true);
  m.def("normalized_similarity_weight_one", &normalized_similarity_weight_one,
        "Row-normalised kernel weights between the records of X.", py::arg("X"), py::arg("eta") = 1,
        py::arg("kernel") = "t", py::arg("deg_freedom") = 3, py::arg("zero_diagonal") = true);
  m.def("quantify_uncertainty", &quantify_uncertainty,
        "Predictive standard deviation at each test record from similarity-weighted training residuals.",
        py::arg("predict_proba"), py::arg("Xtest"), py::arg("Xtrain"), py::arg("ytrain"), py::arg("bb0") = 0.1,
        py::arg("bb1") = 0, py::arg("a0") = "auto", py::arg("kernel") = "t", py::arg("eta") = 1,
        py::arg("deg_freedom") = 3);
  m.def("convert_nonnumerical_categoricals", &convert_nonnumerical_categoricals,
        "Numeric columns plus 0/1 indicator columns of the text-valued ones.", py::arg("X0"),
        py::arg("dtype") = "float64");
  m.def("plot_timeseries", &plot_timeseries, "Observed series, optional prediction and band; returns (figure, axes).",
        py::arg("ts"), py::arg("yN"), py::arg("ypred") = py::none(), py::arg("band") = py::none(),
        py::arg("figsize") = py::make_tuple(12, 4), py::arg("label_yN") = "acutual",
        py::arg("label_ypred") = "prediction", py::arg("xlim") = py::none(), py::arg("ylim") = py::none(),
        py::arg("fontsize_ylabel") = 20, py::arg("fontsize_legend") = 20, py::arg("fontsize_title") = 20,
        py::arg("fontsize_xtick") = 16, py::arg("fontsize_ytick") = 16, py::arg("label_y") = "y",
        py::arg("label_title") = "", py::arg("linewidth_yN") = 2, py::arg("linewidth_ypred") = 1);
}

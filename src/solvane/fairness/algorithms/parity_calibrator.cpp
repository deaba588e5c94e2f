// Fair score post-processing of probability scores.
//
// Given scores r(x) of the outcome Y=1 and a protected attribute A, the
// transformed scores q maximise the expected log-likelihood under the original
// scores, mean(r log q + (1 - r) log(1 - q)), subject to
//   "MSP": |E[q | A=a] - E[q]| <= epsilon for every group a;
//   "MEO": |E[q | A=a, Y=y] - E[q | Y=y]| <= epsilon for every group a and
//          outcome y, the unknown outcome weighted by the scores (P(Y=1|x) = r).
// Each constraint is linear in q: mean_i c_ij q_i. With multipliers lambda_j
// the optimal score of a record is the maximiser of
//   r log q + (1 - r) log(1 - q) - mu q,   mu = sum_j lambda_j c_ij,
// a root of mu q^2 - (1 + mu) q + r = 0, so the fit is the dual problem
//   min_lambda mean_i phi(r_i, mu_i) + epsilon * |lambda|_1,
// solved by proximal Newton steps on the driver. Group statistics come from
// Spark: one aggregation of (group, score bin) counts for known groups, or one
// aggregation pass per dual evaluation when only group probabilities are known.
// Prediction and scoring are Spark column expressions; the fitted state is
// plain values. With known groups only the fitted groups have a correction, so
// a record of any other group is refused.
#include "kv/spark_pass.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

constexpr int kScoreBins = 2048;       // score bins per group for known groups
constexpr double kStopResidual = 1e-10; // KKT residual that ends the iterations
constexpr double kConvergedResidual = 1e-7;

// ---------------------------------------------------------------------------
// Per-record transformation

struct Point {
  double q, dq, phi;  // transformed score, d q / d mu, value of the maximum
};

double xlogy(double x, double y) { return x == 0.0 ? 0.0 : x * std::log(y); }

// Discriminant of mu q^2 - (1 + mu) q + r, written as a sum of non-negative
// terms on each side of mu = 0.
double discriminant(double r, double mu) {
  return mu >= 0 ? (1 - mu) * (1 - mu) + 4 * mu * (1 - r) : (1 + mu) * (1 + mu) - 4 * mu * r;
}

Point transform(double r, double mu) {
  double s = std::sqrt(std::max(discriminant(r, mu), 0.0));
  double q;
  if (r <= 0)
    q = mu < -1 ? 1 + 1 / mu : 0.0;
  else if (mu >= -1)
    q = 2 * r / ((1 + mu) + s);
  else
    q = ((1 + mu) - s) / (2 * mu);
  q = std::clamp(q, 0.0, 1.0);
  double dq = s > 0 ? -q * (1 - q) / s : 0.0;
  return {q, dq, xlogy(r, q) + xlogy(1 - r, 1 - q) - mu * q};
}

// ---------------------------------------------------------------------------
// Constraints

struct Problem {
  bool meo = false;    // equalized odds (two outcome blocks) instead of score parity
  bool split = false;  // probabilities given per outcome: k entries for Y=0, then k for Y=1
  int k = 0;           // groups (membership entries per outcome)
  std::vector<double> pi;  // MSP: share of group a; MEO: share of (y, a) at y*k + a
  double pi_y[2] = {0, 0}; // MEO: share of each outcome

  int size() const { return meo ? 2 * k : k; }
  bool active(int j) const { return pi[j] > 0 && (!meo || pi_y[j / k] > 0); }

  double membership(const double* w, int y, int a) const { return w[split ? y * k + a : a]; }

  // c_j of one record with score r and memberships w
  void coefficients(double r, const double* w, double* c) const {
    if (!meo) {
      for (int a = 0; a < k; ++a) c[a] = active(a) ? w[a] / pi[a] - 1 : 0.0;
      return;
    }
    for (int y = 0; y < 2; ++y) {
      double rho = y ? r : 1 - r;
      for (int a = 0; a < k; ++a) {
        int j = y * k + a;
        c[j] = active(j) ? rho * (membership(w, y, a) / pi[j] - 1 / pi_y[y]) : 0.0;
      }
    }
  }

  // mu = sum_b rho_b (sum_a beta[b][a] w_ba - offset[b]), rho = 1 for MSP
  void parameters(const std::vector<double>& lambda, std::vector<std::vector<double>>& beta,
                  std::vector<double>& offset) const {
    int blocks = meo ? 2 : 1;
    beta.assign(blocks, std::vector<double>(k, 0.0));
    offset.assign(blocks, 0.0);
    for (int b = 0; b < blocks; ++b)
      for (int a = 0; a < k; ++a) {
        int j = b * k + a;
        if (!active(j)) continue;
        beta[b][a] = lambda[j] / pi[j];
        offset[b] += meo ? lambda[j] / pi_y[b] : lambda[j];
      }
  }
};

// Smooth part of the dual at lambda: its value S, the constraint values
// h_j = mean c_j q (the gradient of S is -h) and the Hessian mean(-dq c c^T).
struct Eval {
  double S = 0;
  std::vector<double> h, H;
};

// Records condensed into cells of equal memberships and nearby scores.
struct Cells {
  int width = 0;  // membership entries per cell
  std::vector<double> n, r, w;
  double total = 0;
};

Eval evaluate_cells(const Problem& P, const Cells& C, const std::vector<double>& lambda) {
  const int J = P.size();
  Eval E;
  E.h.assign(J, 0.0);
  E.H.assign(size_t(J) * J, 0.0);
  std::vector<double> c(J);
  for (size_t i = 0; i < C.n.size(); ++i) {
    P.coefficients(C.r[i], &C.w[i * C.width], c.data());
    double mu = 0;
    for (int j = 0; j < J; ++j) mu += lambda[j] * c[j];
    Point pt = transform(C.r[i], mu);
    double n = C.n[i];
    E.S += n * pt.phi;
    for (int j = 0; j < J; ++j) {
      E.h[j] += n * pt.q * c[j];
      double cj = n * -pt.dq * c[j];
      for (int l = j; l < J; ++l) E.H[j * J + l] += cj * c[l];
    }
  }
  E.S /= C.total;
  for (int j = 0; j < J; ++j) {
    E.h[j] /= C.total;
    for (int l = j; l < J; ++l) E.H[l * J + j] = E.H[j * J + l] /= C.total;
  }
  return E;
}

// ---------------------------------------------------------------------------
// Dual solver: proximal Newton with coordinate descent on the quadratic model
// and a backtracking line search.

double l1(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += std::abs(x);
  return s;
}

double residual(const Eval& E, const std::vector<double>& lambda, double eps) {
  double worst = 0;
  for (size_t j = 0; j < lambda.size(); ++j) {
    double h = E.h[j];
    double v = lambda[j] > 0 ? std::abs(h - eps) : lambda[j] < 0 ? std::abs(h + eps) : std::max(0.0, std::abs(h) - eps);
    worst = std::max(worst, v);
  }
  return worst;
}

double soft(double u, double t) { return u > t ? u - t : u < -t ? u + t : 0.0; }

// argmin_z g.(z - lam) + (z - lam)' H (z - lam) / 2 + eps |z|_1
std::vector<double> model_step(const Eval& E, const std::vector<double>& lam, double eps) {
  const int J = int(lam.size());
  double top = 0;
  for (int j = 0; j < J; ++j) top = std::max(top, E.H[j * J + j]);
  const double damp = 1e-14 + 1e-9 * top;
  std::vector<double> z = lam;
  for (int sweep = 0; sweep < 20000; ++sweep) {
    double change = 0, size = 0;
    for (int j = 0; j < J; ++j) {
      double grad = -E.h[j] + damp * (z[j] - lam[j]);
      for (int l = 0; l < J; ++l) grad += E.H[j * J + l] * (z[l] - lam[l]);
      double a = E.H[j * J + j] + damp;
      double zj = soft(z[j] - grad / a, eps / a);
      change = std::max(change, std::abs(zj - z[j]));
      z[j] = zj;
      size = std::max(size, std::abs(zj));
    }
    if (change <= 1e-15 * (1 + size)) break;
  }
  return z;
}

struct Solution {
  std::vector<double> lambda;
  int iterations = 0;
  bool converged = false;
};

Solution solve(int J, double eps, long max_iter, const std::function<Eval(const std::vector<double>&)>& oracle) {
  Solution sol;
  sol.lambda.assign(J, 0.0);
  Eval E = oracle(sol.lambda);
  double F = E.S + eps * l1(sol.lambda);
  while (sol.iterations < max_iter && residual(E, sol.lambda, eps) > kStopResidual) {
    ++sol.iterations;
    std::vector<double> z = model_step(E, sol.lambda, eps);
    double decrease = eps * (l1(z) - l1(sol.lambda));
    for (int j = 0; j < J; ++j) decrease -= E.h[j] * (z[j] - sol.lambda[j]);
    if (!(decrease < -1e-16 * (1 + std::abs(F)))) break;
    bool accepted = false;
    double t = 1;
    for (int trial = 0; trial < 50 && !accepted; ++trial, t /= 2) {
      std::vector<double> cand(J);
      for (int j = 0; j < J; ++j) cand[j] = sol.lambda[j] + t * (z[j] - sol.lambda[j]);
      Eval Ec = oracle(cand);
      double Fc = Ec.S + eps * l1(cand);
      if (Fc <= F + 1e-4 * t * decrease) {
        sol.lambda = cand;
        E = std::move(Ec);
        F = Fc;
        accepted = true;
      }
    }
    if (!accepted) break;
  }
  sol.converged = residual(E, sol.lambda, eps) <= kConvergedResidual;
  return sol;
}

// ---------------------------------------------------------------------------
// Spark side

py::object F() { return G("F"); }
py::object lit(py::handle v) { return F().attr("lit")(v); }
py::object lit(double v) { return F().attr("lit")(py::float_(v)); }
py::object ge(py::handle a, py::handle b) { return a.attr("__ge__")(b); }
py::object le(py::handle a, py::handle b) { return a.attr("__le__")(b); }
py::object lt(py::handle a, py::handle b) { return a.attr("__lt__")(b); }
py::object gt(py::handle a, py::handle b) { return a.attr("__gt__")(b); }
py::object land(py::handle a, py::handle b) { return a.attr("__and__")(b); }
py::object div(py::handle a, py::handle b) { return F().attr("try_divide")(a, b); }
py::object col(const char* name) { return F().attr("col")(name); }

// Nested: a 2 x k array, the group probabilities given Y=0 and given Y=1.
enum class ColumnKind { Scalar, Array, Vector, Nested };

ColumnKind column_kind(py::handle df, py::handle name) {
  py::object type = df.attr("schema").attr("__getitem__")(name).attr("dataType");
  if (py::isinstance(type, G("ArrayType")))
    return py::isinstance(type.attr("elementType"), G("ArrayType")) ? ColumnKind::Nested : ColumnKind::Array;
  if (py::isinstance(type, G("VectorUDT")) || py::isinstance(type, G("MLlibVectorUDT"))) return ColumnKind::Vector;
  return ColumnKind::Scalar;
}

py::object as_array(ColumnKind kind, py::object c) {
  if (kind == ColumnKind::Vector) return G("vector_to_array")(c);
  if (kind == ColumnKind::Nested) return F().attr("flatten")(c).attr("cast")("array<double>");
  return c.attr("cast")("array<double>");
}

// Element `index` (0-based) of an array column, 0 where absent or null.
py::object element(py::handle arr, int index) {
  return F().attr("coalesce")(F().attr("try_element_at")(arr, lit(py::int_(index + 1))), lit(0.0));
}

// Spark form of `transform`: the transformed score q and the square root s
// of the discriminant (for the derivative -q (1 - q) / s).
struct PointExpr {
  py::object q, s;
};

PointExpr transform_expr(py::object r, py::object mu) {
  py::object one = lit(1.0);
  py::object D = F().attr("when")(ge(mu, lit(0.0)), (one - mu) * (one - mu) + lit(4.0) * mu * (one - r))
                     .attr("otherwise")((one + mu) * (one + mu) - lit(4.0) * mu * r);
  py::object s = F().attr("sqrt")(F().attr("greatest")(D, lit(0.0)));
  py::object q = F().attr("when")(le(r, lit(0.0)),
                                  F().attr("when")(lt(mu, lit(-1.0)), one + div(one, mu)).attr("otherwise")(lit(0.0)))
                     .attr("when")(ge(mu, lit(-1.0)), div(lit(2.0) * r, (one + mu) + s))
                     .attr("otherwise")(div((one + mu) - s, lit(2.0) * mu));
  q = F().attr("least")(F().attr("greatest")(q, lit(0.0)), one);
  return {q, s};
}

py::object valid_score(py::object r) { return land(ge(r, lit(0.0)), le(r, lit(1.0))); }

std::vector<double> floats(py::handle seq) {
  std::vector<double> out;
  for (py::handle v : seq) out.push_back(kv::to_double(v));
  return out;
}

// Fitted state as plain values, read back from the object.
struct Fitted {
  bool meo = false, split = false, groups = false;
  int k = 0;
  py::list group_values;
  std::vector<std::vector<double>> beta;
  std::vector<double> offset;
};

Fitted fitted(py::handle self) {
  py::object mode = self.attr("__dict__").attr("get")("mode_");
  if (mode.is_none())
    kv::raise_value_error("This FairScoreTransformer is not fitted yet; call fit before using it.");
  Fitted f;
  f.meo = kv::str(self.attr("criteria")) == "MEO";
  f.groups = kv::str(mode) == "groups";
  f.split = kv::truthy(self.attr("split_"));
  if (f.groups) f.group_values = self.attr("groups_");
  f.k = py::cast<int>(self.attr("width_"));
  for (py::handle b : self.attr("beta_")) f.beta.push_back(floats(b));
  f.offset = floats(self.attr("offset_"));
  return f;
}

// The protected column as the fitted transformation reads it: the group value,
// or the flat array of memberships (probabilities).
py::object memberships(const Fitted& f, ColumnKind kind, py::object a_col) {
  if (f.groups) {
    if (kind != ColumnKind::Scalar)
      kv::raise_value_error("The transformer was fitted on group values; the protected column holds vectors.");
    return a_col;
  }
  if (kind == ColumnKind::Scalar)
    kv::raise_value_error("The transformer was fitted on vectors of group memberships; the protected column holds single values.");
  if ((kind == ColumnKind::Nested) != f.split)
    kv::raise_value_error(f.split ? "The transformer was fitted on group probabilities per outcome (a 2 x k array); "
                                    "the protected column holds a flat vector."
                                  : "The transformer was fitted on flat vectors; the protected column holds nested arrays.");
  return as_array(kind, a_col);
}

// Whether the protected value `m` is fitted group `a`.
py::object is_group(const Fitted& f, py::handle m, int a) { return m.attr("__eq__")(lit(f.group_values[a])); }

// sum_a beta_a w_a of block b, for `m` as `memberships` gives it
py::object block_sum(const Fitted& f, int b, py::object m) {
  if (f.groups) {
    py::object expr = py::none();
    for (int a = 0; a < f.k; ++a) {
      py::object cond = is_group(f, m, a);
      py::object val = lit(f.beta[b][a]);
      expr = expr.is_none() ? F().attr("when")(cond, val) : expr.attr("when")(cond, val);
    }
    return expr.is_none() ? lit(0.0) : expr.attr("otherwise")(lit(0.0));
  }
  py::object sum = lit(0.0);
  for (int a = 0; a < f.k; ++a)
    if (f.beta[b][a] != 0.0) sum = sum + lit(f.beta[b][a]) * element(m, f.split ? b * f.k + a : a);
  return sum;
}

py::object mu_expr(const Fitted& f, py::object m, py::object r) {
  py::object m0 = block_sum(f, 0, m) - lit(f.offset[0]);
  if (!f.meo) return m0;
  py::object m1 = block_sum(f, 1, m) - lit(f.offset[1]);
  return (lit(1.0) - r) * m0 + r * m1;
}

const char* kR = "__fair_score_r";
const char* kMu = "__fair_score_mu";
constexpr int kUnseenShown = 10;  // unseen group values named in the error

// Refuses records that would be transformed (a score in [0, 1]) whose
// non-null protected value matches none of the fitted groups: `block_sum`
// has no correction for them. One Spark job; a second one counts the values
// when there are more than the error names.
void refuse_unseen_groups(const Fitted& f, py::object df, py::handle a_name, py::object m, py::object r) {
  py::object known = lit(py::bool_(false));
  for (int a = 0; a < f.k; ++a) known = known.attr("__or__")(is_group(f, m, a));
  py::object unseen = land(land(m.attr("isNotNull")(), valid_score(r)),
                           F().attr("coalesce")(known, lit(py::bool_(false))).attr("__invert__")());
  py::object values = df.attr("where")(unseen).attr("select")(m.attr("alias")("a")).attr("distinct")();
  py::list shown = values.attr("orderBy")("a").attr("limit")(kUnseenShown + 1).attr("collect")();
  size_t n = py::len(shown);
  if (n == 0) return;
  size_t total = n > size_t(kUnseenShown) ? py::cast<size_t>(values.attr("count")()) : n;
  std::string names;
  for (size_t i = 0; i < std::min(n, size_t(kUnseenShown)); ++i)
    names += (i ? ", " : "") + kv::str(kv::repr(py::reinterpret_borrow<py::tuple>(shown[i])[0]));
  if (total > size_t(kUnseenShown)) names += ", and " + std::to_string(total - kUnseenShown) + " more";
  kv::raise_value_error(kv::str(kv::format(
      "The protected column {!r} holds {} {} that the transformer was not fitted on: {}. Fit it on records of "
      "every group, or leave out the records of those values.",
      a_name, total, total == 1 ? "value" : "values", names)));
}

// `cols` plus the transformed score of every record as column `out`
// (null where the original score is null or outside [0, 1]).
py::object with_transformed(py::handle self, py::object df, py::handle r_name, py::handle a_name, const py::list& cols,
                            py::handle out) {
  Fitted f = fitted(self);
  ColumnKind kind = column_kind(df, a_name);
  py::object r = kv::top_column(G, r_name).attr("cast")("double");
  py::list first;
  for (py::handle c : cols) first.append(kv::top_column(G, c));
  first.append(r.attr("alias")(kR));
  py::object m = memberships(f, kind, kv::top_column(G, a_name));
  if (f.groups) refuse_unseen_groups(f, df, a_name, m, r);
  first.append(mu_expr(f, m, r).attr("alias")(kMu));
  py::object staged = df.attr("select")(*first);
  PointExpr p = transform_expr(col(kR), col(kMu));
  py::list second;
  for (py::handle c : cols) second.append(kv::top_column(G, c));
  second.append(F().attr("when")(valid_score(col(kR)), p.q).attr("alias")(out));
  return staged.attr("select")(*second);
}

py::list output_columns(py::handle r_name, py::handle a_name, py::handle keep_cols) {
  py::list cols;
  cols.append(r_name);
  if (!py::reinterpret_borrow<py::object>(a_name).equal(py::reinterpret_borrow<py::object>(r_name))) cols.append(a_name);
  if (!keep_cols.is_none())
    for (py::handle c : keep_cols)
      if (!cols.contains(c)) cols.append(c);
  return cols;
}

py::object prediction(py::handle q, double cutoff) {
  return ge(q, lit(cutoff)).attr("cast")("int");
}

// ---------------------------------------------------------------------------
// Fitting

void set_constraint_shares(Problem& P, const std::vector<double>& group_sums, const double* outcome_sums,
                           double total) {
  P.pi.assign(P.size(), 0.0);
  for (int j = 0; j < P.size(); ++j) P.pi[j] = group_sums[j] / total;
  if (P.meo)
    for (int y = 0; y < 2; ++y) P.pi_y[y] = outcome_sums[y] / total;
}

// Known groups: one aggregation of record counts and score sums per
// (group, score bin); the dual is then evaluated on these cells.
Solution fit_known_groups(py::dict& state, py::object df, py::handle r_name, py::handle a_name, Problem& P,
                          long max_iter, double eps) {
  ColumnKind kind = column_kind(df, a_name);
  py::object a_col = kv::top_column(G, a_name);
  py::object key = kind == ColumnKind::Scalar ? a_col : as_array(kind, a_col);
  py::object base = df.attr("select")(key.attr("alias")("a"), kv::top_column(G, r_name).attr("cast")("double").attr("alias")("r"));
  base = base.attr("where")(land(col("a").attr("isNotNull")(), col("r").attr("isNotNull")()));
  py::object bin = F().attr("when")(valid_score(col("r")),
                                    F().attr("least")(F().attr("floor")(col("r") * lit(double(kScoreBins))),
                                                      lit(py::int_(kScoreBins - 1))))
                       .attr("otherwise")(lit(py::int_(-1)));
  py::list rows = base.attr("groupBy")(col("a"), bin.attr("alias")("b"))
                      .attr("agg")(F().attr("count")(lit(py::int_(1))).attr("alias")("n"),
                                   F().attr("sum")("r").attr("alias")("sr"))
                      .attr("collect")();

  Cells C;
  py::dict index;       // group value -> position (scalar groups)
  py::list order;       // group values in first-seen order
  std::vector<py::object> keys;
  for (py::handle row : rows) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(row);
    if (py::cast<long>(t[1]) < 0)
      kv::raise_value_error(kv::str(kv::format("The scores in column {} must be probabilities between 0 and 1.", r_name)));
    double n = kv::to_double(t[2]);
    C.n.push_back(n);
    C.r.push_back(kv::to_double(t[3]) / n);
    C.total += n;
    keys.push_back(py::reinterpret_borrow<py::object>(t[0]));
    if (kind == ColumnKind::Scalar && !index.contains(t[0])) {
      index[t[0]] = py::int_(0);
      order.append(t[0]);
    }
  }
  if (C.n.empty()) kv::raise_value_error("FairScoreTransformer cannot be fitted on a frame without records.");

  if (kind == ColumnKind::Scalar) {
    try {
      order = G("sorted")(order);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // values without an order keep theirs
    }
    for (size_t a = 0; a < py::len(order); ++a) index[order[a]] = py::int_(a);
    P.k = int(py::len(order));
    C.width = P.k;
    C.w.assign(C.n.size() * C.width, 0.0);
    for (size_t i = 0; i < keys.size(); ++i) C.w[i * C.width + py::cast<size_t>(index[keys[i]])] = 1.0;
  } else {
    for (size_t i = 0; i < keys.size(); ++i) {
      int len = int(py::len(keys[i]));
      if (i == 0) C.width = len;
      if (len != C.width || len == 0)
        kv::raise_value_error(kv::str(kv::format("The vectors in the protected column {} must all have the same, non-zero length.", a_name)));
      for (py::handle v : keys[i]) C.w.push_back(v.is_none() ? 0.0 : kv::to_double(v));
    }
    P.k = C.width;
  }

  std::vector<double> group_sums(P.size(), 0.0);
  double outcome_sums[2] = {0, 0};
  for (size_t i = 0; i < C.n.size(); ++i) {
    const double* w = &C.w[i * C.width];
    double n = C.n[i], r = C.r[i];
    if (!P.meo) {
      for (int a = 0; a < P.k; ++a) group_sums[a] += n * w[a];
      continue;
    }
    for (int y = 0; y < 2; ++y) {
      double rho = y ? r : 1 - r;
      outcome_sums[y] += n * rho;
      for (int a = 0; a < P.k; ++a) group_sums[y * P.k + a] += n * rho * P.membership(w, y, a);
    }
  }
  set_constraint_shares(P, group_sums, outcome_sums, C.total);

  state["mode_"] = py::str(kind == ColumnKind::Scalar ? "groups" : "vector");
  state["groups_"] = kind == ColumnKind::Scalar ? py::object(order) : py::object(py::none());
  return solve(P.size(), eps, max_iter, [&](const std::vector<double>& lambda) { return evaluate_cells(P, C, lambda); });
}

// Group probabilities: the records stay in Spark (checkpointed, or persisted
// without a checkpoint directory) and every dual evaluation is one pass.
Solution fit_probabilities(py::dict& state, py::object df, py::handle r_name, py::handle a_name, Problem& P,
                           long max_iter, double eps) {
  ColumnKind kind = column_kind(df, a_name);
  if (kind == ColumnKind::Scalar)
    kv::raise_value_error("With Aprobabilistic the protected column must hold vectors of group probabilities.");
  P.split = kind == ColumnKind::Nested;
  if (P.split && !P.meo)
    kv::raise_value_error("Group probabilities per outcome (a 2 x k array) are for criteria 'MEO'; 'MSP' takes a flat vector.");
  py::object a_col = kv::top_column(G, a_name);
  // nested arrays must be 2 x k: two outcome blocks of equal length
  py::object outer = lit(py::bool_(true));
  if (kind == ColumnKind::Nested) {
    auto block = [&](int i) { return F().attr("size")(F().attr("try_element_at")(a_col, lit(py::int_(i)))); };
    outer = land(F().attr("size")(a_col).attr("__eq__")(2), block(1).attr("__eq__")(block(2)));
  }
  py::object base = df.attr("select")(kv::top_column(G, r_name).attr("cast")("double").attr("alias")("r"),
                                      as_array(kind, a_col).attr("alias")("w"), outer.attr("alias")("outer"));
  base = base.attr("where")(land(col("r").attr("isNotNull")(), col("w").attr("isNotNull")()));

  py::object sc = base.attr("sparkSession").attr("sparkContext");
  bool persisted = sc.attr("getCheckpointDir")().is_none();
  base = persisted ? base.attr("persist")() : base.attr("checkpoint")(py::arg("eager") = true);
  auto release = [&]() {
    if (persisted) base.attr("unpersist")();
  };
  try {
    py::list aggs;
    aggs.append(F().attr("count")(lit(py::int_(1))).attr("alias")("n"));
    aggs.append(F().attr("sum")(F().attr("when")(valid_score(col("r")), 0).attr("otherwise")(1)).attr("alias")("bad"));
    aggs.append(F().attr("min")(F().attr("size")(col("w"))).attr("alias")("lo"));
    aggs.append(F().attr("max")(F().attr("size")(col("w"))).attr("alias")("hi"));
    aggs.append(F().attr("sum")(F().attr("when")(col("outer"), 0).attr("otherwise")(1)).attr("alias")("odd"));
    py::dict stats = kv::observe_once(G, base, aggs);
    double total = kv::agg_double(stats, "n");
    if (!(total > 0)) kv::raise_value_error("FairScoreTransformer cannot be fitted on a frame without records.");
    if (kv::agg_double(stats, "bad") > 0)
      kv::raise_value_error(kv::str(kv::format("The scores in column {} must be probabilities between 0 and 1.", r_name)));
    int lo = int(kv::agg_double(stats, "lo")), hi = int(kv::agg_double(stats, "hi"));
    bool uneven = P.split && (hi % 2 != 0 || kv::agg_double(stats, "odd") > 0);
    if (lo != hi || hi == 0 || uneven)
      kv::raise_value_error(kv::str(kv::format(
          P.split ? "The protected column {} must hold 2 x k arrays of one size: the group probabilities given "
                    "Y=0, then given Y=1."
                  : "The vectors in the protected column {} must all have the same, non-zero length.",
          a_name)));
    P.k = P.split ? hi / 2 : hi;

    py::object r = col("r"), w = col("w"), one = lit(1.0);
    auto rho = [&](int y) { return y ? r : one - r; };
    py::list share_aggs;
    for (int y = 0; y < (P.meo ? 2 : 1); ++y) {
      if (P.meo) share_aggs.append(F().attr("sum")(rho(y)).attr("alias")(kv::format("y{}", y)));
      for (int a = 0; a < P.k; ++a) {
        py::object m = element(w, P.split ? y * P.k + a : a);
        share_aggs.append(F().attr("sum")(P.meo ? rho(y) * m : m).attr("alias")(kv::format("g{}", y * P.k + a)));
      }
    }
    py::dict shares = kv::observe_once(G, base, share_aggs);
    std::vector<double> group_sums(P.size());
    for (int j = 0; j < P.size(); ++j) group_sums[j] = kv::agg_double(shares, kv::str(kv::format("g{}", j)).c_str());
    double outcome_sums[2] = {P.meo ? kv::agg_double(shares, "y0") : 0, P.meo ? kv::agg_double(shares, "y1") : 0};
    set_constraint_shares(P, group_sums, outcome_sums, total);

    // constraint coefficients of a record, as columns
    const int J = P.size();
    std::vector<py::object> c(J);
    for (int y = 0; y < (P.meo ? 2 : 1); ++y)
      for (int a = 0; a < P.k; ++a) {
        int j = y * P.k + a;
        py::object m = element(w, P.split ? y * P.k + a : a);
        if (!P.active(j))
          c[j] = lit(0.0);
        else if (!P.meo)
          c[j] = m / lit(P.pi[j]) - one;
        else
          c[j] = rho(y) * (m / lit(P.pi[j]) - lit(1.0 / P.pi_y[y]));
      }

    Fitted f;
    f.meo = P.meo;
    f.split = P.split;
    f.k = P.k;
    auto oracle = [&](const std::vector<double>& lambda) {
      P.parameters(lambda, f.beta, f.offset);
      py::object staged = base.attr("select")(r, w, mu_expr(f, w, r).attr("alias")(kMu));
      PointExpr p = transform_expr(r, col(kMu));
      staged = staged.attr("select")(r, w, col(kMu), p.q.attr("alias")("q"), p.s.attr("alias")("s"));
      py::object q = col("q"), s = col("s"), mu = col(kMu);
      py::object phi = F().attr("when")(gt(r, lit(0.0)), r * F().attr("log")(q)).attr("otherwise")(lit(0.0)) +
                       F().attr("when")(lt(r, one), (one - r) * F().attr("log")(one - q)).attr("otherwise")(lit(0.0)) -
                       mu * q;
      py::object curvature = F().attr("when")(gt(s, lit(0.0)), div(q * (one - q), s)).attr("otherwise")(lit(0.0));
      py::list out;
      out.append(F().attr("sum")(phi).attr("alias")("S"));
      for (int j = 0; j < J; ++j) {
        out.append(F().attr("sum")(q * c[j]).attr("alias")(kv::format("h{}", j)));
        for (int l = j; l < J; ++l)
          out.append(F().attr("sum")(curvature * c[j] * c[l]).attr("alias")(kv::format("H{}_{}", j, l)));
      }
      py::dict sums = kv::observe_once(G, staged, out);
      Eval E;
      E.S = kv::agg_double(sums, "S") / total;
      E.h.assign(J, 0.0);
      E.H.assign(size_t(J) * J, 0.0);
      for (int j = 0; j < J; ++j) {
        E.h[j] = kv::agg_double(sums, kv::str(kv::format("h{}", j)).c_str()) / total;
        for (int l = j; l < J; ++l)
          E.H[j * J + l] = E.H[l * J + j] =
              kv::agg_double(sums, kv::str(kv::format("H{}_{}", j, l)).c_str()) / total;
      }
      return E;
    };
    state["mode_"] = py::str("vector");
    state["groups_"] = py::none();
    Solution sol = solve(J, eps, max_iter, oracle);
    release();
    return sol;
  } catch (...) {
    try {
      release();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::object fit(py::object self, py::object df, py::object r_name, py::object a_name) {
  Problem P;
  P.meo = kv::str(self.attr("criteria")) == "MEO";
  bool probabilistic = kv::truthy(self.attr("Aprobabilistic"));
  double eps = kv::to_double(self.attr("epsilon"));
  long max_iter = long(kv::to_double(self.attr("iterMax")));

  // a failed fit leaves the object unfitted
  for (const char* name :
       {"mode_", "groups_", "width_", "split_", "lambda_", "beta_", "offset_", "n_iter_", "converged_"})
    self.attr(name) = py::none();
  py::dict state;
  Solution sol = probabilistic ? fit_probabilities(state, df, r_name, a_name, P, max_iter, eps)
                               : fit_known_groups(state, df, r_name, a_name, P, max_iter, eps);

  std::vector<std::vector<double>> beta;
  std::vector<double> offset;
  P.parameters(sol.lambda, beta, offset);
  self.attr("width_") = py::int_(P.k);
  self.attr("split_") = py::bool_(P.split);
  self.attr("lambda_") = py::cast(sol.lambda);
  self.attr("beta_") = py::cast(beta);
  self.attr("offset_") = py::cast(offset);
  self.attr("n_iter_") = py::int_(sol.iterations);
  self.attr("converged_") = py::bool_(sol.converged);
  self.attr("groups_") = state["groups_"];
  self.attr("mode_") = state["mode_"];
  return self;
}

void init(py::object self, py::object epsilon, py::object criteria, py::object a_probabilistic, py::object iter_max) {
  double eps = kv::to_double(epsilon);
  if (!(eps >= 0) || !std::isfinite(eps))
    kv::raise_value_error(kv::str(kv::format("epsilon must be a non-negative number, got {!r}", epsilon)));
  if (!kv::is_text(criteria) || (kv::str(criteria) != "MSP" && kv::str(criteria) != "MEO"))
    kv::raise_value_error(kv::str(kv::format("criteria must be 'MSP' or 'MEO', got {!r}", criteria)));
  double iters = kv::to_double(iter_max);
  if (!(iters >= 1)) kv::raise_value_error(kv::str(kv::format("iterMax must be at least 1, got {!r}", iter_max)));
  self.attr("epsilon") = epsilon;
  self.attr("criteria") = criteria;
  self.attr("Aprobabilistic") = a_probabilistic;
  self.attr("iterMax") = iter_max;
  self.attr("mode_") = py::none();
}

py::object predict_proba(py::object self, py::object df, py::object r_name, py::object a_name, py::object keep_cols) {
  return with_transformed(self, df, r_name, a_name, output_columns(r_name, a_name, keep_cols),
                          kv::pystr(r_name) + py::str("_transformed"));
}

py::object predict(py::object self, py::object df, py::object r_name, py::object a_name, py::object keep_cols,
                   py::object cutoff) {
  double cut = kv::to_double(cutoff);
  py::list cols = output_columns(r_name, a_name, keep_cols);
  py::str out = kv::pystr(r_name) + py::str("_transformed_predictions");
  py::object scored = with_transformed(self, df, r_name, a_name, cols, out);
  return scored.attr("withColumn")(out, prediction(kv::top_column(G, out), cut));
}

// Accuracy of the predictions at `cutoff` over the labelled records with a
// transformed score.
py::object score(py::object self, py::object df, py::object r_name, py::object a_name, py::object y_name,
                 py::object cutoff) {
  double cut = kv::to_double(cutoff);
  const char* q_name = "__fair_score_q";
  py::list cols;
  cols.append(y_name);
  py::object y = kv::top_column(G, y_name).attr("cast")("double");
  py::object labelled = df.attr("where")(y.attr("isNotNull")());
  py::object scored = with_transformed(self, labelled, r_name, a_name, cols, py::str(q_name));
  py::object pred = prediction(col(q_name), cut).attr("cast")("double");
  scored = scored.attr("where")(col(q_name).attr("isNotNull")());
  py::list aggs;
  aggs.append(F().attr("count")(lit(py::int_(1))).attr("alias")("n"));
  aggs.append(F().attr("sum")(F().attr("when")(pred.attr("__eq__")(y), 1).attr("otherwise")(0)).attr("alias")("hits"));
  py::dict row = kv::observe_once(G, scored, aggs);
  double n = kv::agg_double(row, "n");
  if (!(n > 0)) kv::raise_value_error("There are no records with a score, a protected value and a label to score.");
  return py::float_(kv::agg_double(row, "hits") / n);
}

}  // namespace

PYBIND11_MODULE(parity_calibrator, m) {
  G.bind(m);
  G.import_module("pyspark.sql.functions", "F");
  G.import_from("pyspark.sql", "Observation");
  G.import_from("pyspark.sql.types", "ArrayType");
  G.import_from("pyspark.ml.linalg", "VectorUDT");
  G.import_from("pyspark.mllib.linalg", "VectorUDT", "MLlibVectorUDT");
  G.import_from("pyspark.ml.functions", "vector_to_array");

  py::list no_columns;

  kv::ClassBuilder(G, "FairScoreTransformer")
      .doc("Post-processing of probability scores for mean score parity (\"MSP\") or mean equalized odds "
           "(\"MEO\") within epsilon, keeping the scores as close as possible to the original ones.")
      .def("__init__", &init, py::arg("self"), py::arg("epsilon"), py::arg("criteria"),
           py::arg("Aprobabilistic") = false, py::arg("iterMax") = 1000.0)
      .def("fit", &fit, py::arg("self"), py::arg("df"), py::arg("r_name"), py::arg("A_name"))
      .def("predict_proba", &predict_proba, py::arg("self"), py::arg("df"), py::arg("r_name"), py::arg("A_name"),
           py::arg("keep_cols") = no_columns)
      .def("predict", &predict, py::arg("self"), py::arg("df"), py::arg("r_name"), py::arg("A_name"),
           py::arg("keep_cols") = no_columns, py::arg("cutoff") = 0.5)
      .def("score", &score, py::arg("self"), py::arg("df"), py::arg("r_name"), py::arg("A_name"), py::arg("y_name"),
           py::arg("cutoff") = 0.5)
      .finish();
}

// Contrastive explanation optimiser for tabular records of a black-box model.
//
// Pertinent negative ("pn"): the nearest point the model puts in another class.
// Pertinent positive ("pp"): the smallest part of the record, grown from the
// features' base values towards the record, that keeps the record's class.
// Both minimise  c * hinge(log-probability margin) + beta * |u|_1 + |u|_2^2
// over the numeric features in standardised units u, by FISTA with an ISTA
// shrinkage step; gradients are central finite differences through the model,
// each iteration scoring all of its probe points in one predict call.
// Categorical features take discrete steps: each iteration also scores every
// single-category change and keeps the best one when it lowers the objective
// (a change costs beta + 1, one standardised unit). The constant c is set by a
// bisection search over restarts; the result is the point of smallest
// elastic-net distance found that satisfies the mode's class condition.
#include "kv/dense.hpp"
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
// Explains one record per call: explain builds a Search, which reads settings and feature ranges
// from the Python object, and run returns the result dictionary. run first scores the record to
// fix its class in t0_, then calls descend once per value of c. Within descend, score turns points
// into model input and losses, and track picks acceptable points out of all that were scored,
// probes included. The best point and the other-class candidates persist across those rounds,
// while found_ is reset for each round to steer c. Result methods work from Scored values, so they
// report what the model was given.
KV_MODULE_GLOBALS;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Lower bound for log-probabilities. Without it two zero probabilities would give a margin of
// infinity minus infinity, which is NaN.
constexpr double kLogFloor = -23.025850929940457;  // log(1e-10)

struct Settings {
  int iterations, steps;
  double c_init, beta, kappa, lr, fd_step, max_step;
};

// Looked up on the instance, so an attribute set there overrides the class default.
double setting(py::handle self, const char* name) {
  return py::float_(self.attr(name)).cast<double>();
}

Settings read_settings(py::handle self) {
  Settings s;
  // Zero or negative counts are raised to 1, so at least one round with one iteration runs.
  s.iterations = std::max(1, (int)kv::to_int(self.attr("MAX_ITERATIONS")).cast<long>());
  s.steps = std::max(1, (int)kv::to_int(self.attr("SEARCH_STEPS")).cast<long>());
  s.c_init = setting(self, "C_INIT");
  s.beta = setting(self, "BETA");
  s.kappa = setting(self, "KAPPA");
  s.lr = setting(self, "LEARNING_RATE");
  s.fd_step = setting(self, "FD_STEP");
  s.max_step = setting(self, "MAX_STEP");
  return s;
}

bool is_integer_value(py::handle v) {
  // Python's bool is a subclass of int and would pass the next test, so it is excluded first.
  if (PyBool_Check(v.ptr())) return false;
  return PyLong_Check(v.ptr()) || py::isinstance(v, G("np").attr("integer"));
}

using kv::dense::number;

// Optional number: NaN when the value is null or not a number.
double maybe_double(py::handle v) {
  if (v.is_none() || PyBool_Check(v.ptr())) return std::nan("");
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a legal value and the error marker, so the pending exception decides. It is
  // cleared so that later Python calls do not run into it.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nan("");
  }
  return d;
}

std::vector<double> flat_values(py::handle v, size_t d, const char* name) {
  Array a = Array::ensure(G("np").attr("asarray")(v, py::arg("dtype") = "float64"));
  if (!a) throw py::error_already_set();
  // The total size is compared, not the shape: a d by 1 array is accepted as well as a flat one.
  if ((size_t)a.size() != d)
    kv::raise_value_error(std::string("Expected ") + std::to_string(d) + " values in '" + name + "', got " +
                          std::to_string(a.size()));
  return std::vector<double>(a.data(), a.data() + d);
}

// One point in the optimiser's coordinates: numeric features in standardised
// units from the mode's reference, categorical features as option indexes.
struct Point {
  std::vector<double> u;
  std::vector<int> cats;
};

struct Scored {
  std::vector<double> v;  // numeric values as scored (integers rounded)
  std::vector<int> cats;
  int cls;
  double prob;
};

// State for one record in one mode. Numeric and categorical features are kept in separate parallel
// vectors, and slot_ maps a record position to its index in the vectors of its kind.
class Search {
 public:
  Search(py::object self, py::object test_data, bool pp) : self_(self), pp_(pp), s_(read_settings(self)) {
    model_ = self.attr("model");
    d_ = (size_t)py::len(test_data);
    size_t declared = (size_t)kv::to_int(self.attr("data_size")).cast<long>();
    if (declared != d_)
      kv::raise_value_error("The test point has " + std::to_string(d_) + " values, the optimiser expects " +
                            std::to_string(declared));
    for (size_t j = 0; j < d_; ++j) x0_.push_back(test_data[py::int_(j)]);
    // An empty record leaves the feature tables unfilled, so the caller has to test size() before
    // calling run.
    if (d_ == 0) return;
    read_features(self);
  }

  size_t size() const { return d_; }

  py::dict run() {
    // the record's own class
    Point origin = origin_point();
    std::vector<Point> one{origin};
    std::vector<Scored> scored;
    std::vector<double> loss;
    // A negative class tells score to skip the loss, which cannot be computed until this first
    // call has shown the record's class.
    t0_ = -1;
    score(one, scored, loss);
    t0_ = scored[0].cls;

    // c_hi starts at a huge value meaning "no success yet". From c = 10, a failure gives 100; a
    // success there lowers c_hi to 100 and tries 55; a failure at 55 then tries 77.5.
    double c = s_.c_init, c_lo = 0.0, c_hi = 1e10;
    for (int step = 0; step < s_.steps; ++step) {
      found_ = false;
      descend(c);
      if (kv::truthy(self_.attr("debug")))
        G("print")(kv::format("CEM {} step {}: c={} found={} distance={}", pp_ ? "pp" : "pn", step, c, found_,
                              best_distance_));
      if (found_) {
        c_hi = std::min(c_hi, c);
        c = (c_lo + c_hi) / 2.0;
      } else {
        c_lo = std::max(c_lo, c);
        c = c_hi < 1e9 ? (c_lo + c_hi) / 2.0 : c * 10.0;
      }
    }
    return pp_ ? pp_result(origin) : pn_result();
  }

 private:
  void read_features(py::handle self) {
    py::object counts = self.attr("categorical_counts");
    is_cat_.assign(d_, false);
    if (kv::truthy(counts)) {
      for (py::handle key : counts) {
        // Keys that are not Python ints are ignored, as are positions outside the record; those
        // features are treated as numeric.
        if (!PyLong_Check(key.ptr()) || PyBool_Check(key.ptr())) continue;
        long j = key.cast<long>();
        if (j >= 0 && (size_t)j < d_) is_cat_[j] = true;
      }
    }
    std::vector<double> sd = flat_values(self.attr("sd"), d_, "sd");
    std::vector<double> lb = flat_values(self.attr("lb"), d_, "lb");
    std::vector<double> ub = flat_values(self.attr("ub"), d_, "ub");
    py::object base = self.attr("base_value");
    for (size_t j = 0; j < d_; ++j) {
      // The index is taken before the position is pushed, so it is the feature's rank within its
      // kind: numeric, categorical, numeric gives 0, 0, 1.
      slot_.push_back(is_cat_[j] ? cat_pos_.size() : num_pos_.size());
      if (is_cat_[j]) {
        cat_pos_.push_back(j);
        read_categories(counts[py::int_(j)], base[py::int_(j)], x0_[j]);
        continue;
      }
      num_pos_.push_back(j);
      double v0 = number(x0_[j]);
      if (!std::isfinite(v0))
        kv::raise_value_error("The value of feature " + std::to_string(j) + " is not a finite number");
      // The range is widened to contain the record's own value. A bound that is not finite
      // collapses to that value, so the feature cannot move in that direction.
      double lo = std::isfinite(lb[j]) ? std::min(lb[j], v0) : v0;
      double hi = std::isfinite(ub[j]) ? std::max(ub[j], v0) : v0;
      // The scale is a divisor later on and must be positive: the standard deviation if usable,
      // else the width of the range, else 1.
      double scale = std::isfinite(sd[j]) && sd[j] > 0 ? sd[j] : (hi - lo > 0 ? hi - lo : 1.0);
      double b = maybe_double(base[py::int_(j)]);
      // Without a usable base value the middle of the range stands in: a range of 0 to 10 gives 5.
      if (!std::isfinite(b)) b = (lo + hi) / 2.0;
      b = std::clamp(b, lo, hi);
      bool integer = is_integer_value(x0_[j]);
      // Coordinate zero is the base value for a pertinent positive and the record's value for a
      // pertinent negative.
      double ref = pp_ ? b : v0;
      double u0 = (v0 - b) / scale;
      v0_.push_back(v0);
      ref_.push_back(ref);
      scale_.push_back(scale);
      integer_.push_back(integer);
      if (pp_) {
        // The box spans base to record, so a feature can neither overshoot the record nor move
        // away from it. With base 3, record 7 and scale 2 it is [0, 2].
        ulo_.push_back(std::min(0.0, u0));
        uhi_.push_back(std::max(0.0, u0));
      } else {
        ulo_.push_back((lo - v0) / scale);
        uhi_.push_back((hi - v0) / scale);
      }
      // integer features move by at least one unit in a probe
      h_.push_back(integer ? std::max(s_.fd_step, 1.0 / scale) : s_.fd_step);
    }
  }

  // Options of a categorical feature: the record's value first, then the other
  // known categories in the count map's order.
  void read_categories(py::handle count_map, py::handle base, py::handle x) {
    std::vector<py::object> options{py::reinterpret_borrow<py::object>(x)};
    int base_index = -1, frequent = 0;
    double top = -kInf;
    for (auto item : py::reinterpret_borrow<py::object>(count_map).attr("items")()) {
      py::tuple kv_pair = py::reinterpret_borrow<py::tuple>(item);
      py::object key = kv_pair[0];
      // The record's own category already holds index 0, so a matching key is not added twice.
      bool same = key.equal(x);
      int index = 0;
      if (!same) {
        options.push_back(key);
        index = (int)options.size() - 1;
      }
      double count = maybe_double(kv_pair[1]);
      // On equal counts the earlier category stays. A missing count is NaN, compares false and
      // cannot win.
      if (count > top) {
        top = count;
        frequent = index;
      }
      if (base_index < 0 && !base.is_none() && key.equal(base)) base_index = index;
    }
    // Fallback order: the given base, the most frequent category, the record's own. With counts a:
    // 5 and b: 9, record a and no base, the options are [a, b] and the base index is 1.
    if (base_index < 0) base_index = top > -kInf ? frequent : 0;
    options_.push_back(std::move(options));
    cat_base_.push_back(base_index);
  }

  Point origin_point() const {
    Point p;
    for (size_t i = 0; i < num_pos_.size(); ++i) p.u.push_back(pp_ ? (v0_[i] - ref_[i]) / scale_[i] : 0.0);
    p.cats.assign(cat_pos_.size(), 0);
    return p;
  }

  // The descent starts at the reference: the record itself for a pertinent negative, all features
  // at their base for a pertinent positive.
  Point start_point() const {
    Point p;
    p.u.assign(num_pos_.size(), 0.0);
    for (size_t k = 0; k < cat_pos_.size(); ++k) p.cats.push_back(pp_ ? cat_base_[k] : 0);
    return p;
  }

  // Option the distance is measured from: the record's category for a pertinent
  // negative, the base category for a pertinent positive.
  int cat_ref(size_t k) const { return pp_ ? cat_base_[k] : 0; }

  double value(size_t i, double u) const {
    double v = ref_[i] + scale_[i] * u;
    // In the default rounding mode halves go to the even neighbour, so 2.5 becomes 2.
    return integer_[i] ? std::nearbyint(v) : v;
  }

  // Measured on the values after rounding, so an integer feature that rounds back to its reference
  // adds nothing. With beta 0.1, one feature 2 units away and one changed category give 0.2 + 4 +
  // 1.1 = 5.3.
  double distance(const Point& p, bool* in_box) const {
    double l1 = 0, l2 = 0;
    bool inside = true;
    for (size_t i = 0; i < p.u.size(); ++i) {
      // The small tolerance keeps points on the boundary from being rejected through
      // floating-point error.
      if (p.u[i] < ulo_[i] - 1e-12 || p.u[i] > uhi_[i] + 1e-12) inside = false;
      double e = (value(i, p.u[i]) - ref_[i]) / scale_[i];
      l1 += std::fabs(e);
      l2 += e * e;
    }
    double cats = 0;
    for (size_t k = 0; k < p.cats.size(); ++k)
      if (p.cats[k] != cat_ref(k)) cats += s_.beta + 1.0;
    if (in_box) *in_box = inside;
    return s_.beta * l1 + l2 + cats;
  }

  double cat_cost(const std::vector<int>& cats) const {
    double total = 0;
    for (size_t k = 0; k < cats.size(); ++k)
      if (cats[k] != cat_ref(k)) total += s_.beta + 1.0;
    return total;
  }

  // Scores the points in one predict call: class, largest probability and the
  // hinge loss of each point (the loss only once the record's class is known).
  void score(const std::vector<Point>& pts, std::vector<Scored>& out, std::vector<double>& loss) {
    size_t n = pts.size();
    py::object np = G("np");
    py::object data;
    if (cat_pos_.empty()) {
      Array a({(py::ssize_t)n, (py::ssize_t)d_});
      double* p = a.mutable_data();
      for (size_t r = 0; r < n; ++r)
        for (size_t i = 0; i < num_pos_.size(); ++i) p[r * d_ + num_pos_[i]] = value(i, pts[r].u[i]);
      data = a;
    } else {
      // An object array lets category values and integers reach the model as Python objects rather
      // than as floats.
      data = np.attr("empty")(py::make_tuple(n, d_), py::arg("dtype") = "O");
      py::array arr = data;
      PyObject** cells = static_cast<PyObject**>(arr.mutable_data());
      // Cells are written through raw pointers, so reference counts are handled by hand: release
      // gives the array its own reference, and the one held by the old cell is dropped.
      auto put = [&](size_t at, py::object v) {
        PyObject* old = cells[at];
        cells[at] = v.release().ptr();
        Py_XDECREF(old);
      };
      for (size_t r = 0; r < n; ++r) {
        for (size_t i = 0; i < num_pos_.size(); ++i) {
          double v = value(i, pts[r].u[i]);
          py::object cell = integer_[i] ? py::object(py::int_((long long)v)) : py::object(py::float_(v));
          put(r * d_ + num_pos_[i], cell);
        }
        for (size_t k = 0; k < cat_pos_.size(); ++k) put(r * d_ + cat_pos_[k], options_[k][pts[r].cats[k]]);
      }
    }
    py::object result = model_.attr("predict")(data);
    py::object probabilities = result[py::int_(0)];
    Array probs = Array::ensure(np.attr("asarray")(probabilities, py::arg("dtype") = "float64"));
    if (!probs) throw py::error_already_set();
    if (probs.ndim() != 2 || (size_t)probs.shape(0) != n || probs.shape(1) < 2)
      kv::raise_value_error("The model must return one vector of at least two class probabilities per point");
    size_t k = probs.shape(1);
    const double* p = probs.data();
    out.assign(n, Scored());
    loss.assign(n, 0.0);
    for (size_t r = 0; r < n; ++r) {
      const double* row = p + r * k;
      // Ties go to the lower class index because the comparison is strict.
      size_t cls = 0;
      for (size_t c = 1; c < k; ++c)
        if (row[c] > row[cls]) cls = c;
      Scored& s = out[r];
      s.cls = (int)cls;
      s.prob = row[cls];
      for (size_t i = 0; i < num_pos_.size(); ++i) s.v.push_back(value(i, pts[r].u[i]));
      s.cats = pts[r].cats;
      if (t0_ < 0) continue;
      double own = std::max(std::log(std::max(row[t0_], 0.0)), kLogFloor);
      double other = -kInf;
      for (size_t c = 0; c < k; ++c)
        if ((int)c != t0_) other = std::max(other, std::max(std::log(std::max(row[c], 0.0)), kLogFloor));
      // The margin is positive while the class condition is unmet. For a pertinent negative with
      // own 0.2 and other 0.8 it is about -1.39, which a kappa of 0.1 cuts to -0.1; beyond that
      // the loss is flat and no longer pushes the point.
      double margin = pp_ ? other - own : own - other;
      loss[r] = std::max(margin, -s_.kappa);
    }
  }

  // Keeps the best point of the mode's class condition and, for a pertinent
  // positive, every point of another class (candidates for the closest point).
  void track(const std::vector<Point>& pts, const std::vector<Scored>& scored) {
    for (size_t r = 0; r < pts.size(); ++r) {
      bool inside = false;
      double dist = distance(pts[r], &inside);
      // Finite-difference probes may step outside the box; they serve the gradient but are not
      // accepted as results.
      if (!inside) continue;
      bool same = scored[r].cls == t0_;
      if (pp_ && !same) others_.push_back(scored[r]);
      // A pertinent positive needs the record's class, a pertinent negative a different one; this
      // one comparison covers both.
      if (same != pp_) continue;
      found_ = true;
      if (dist < best_distance_) {
        best_distance_ = dist;
        best_ = scored[r];
        have_best_ = true;
      }
    }
  }

  // Each call restarts from the reference point. It has no return value: success is reported
  // through found_ and the best point through best_.
  void descend(double c) {
    size_t nn = num_pos_.size();
    Point x = start_point();
    // x is the last accepted iterate and y the point extrapolated from it by momentum; gradients
    // are taken at y.
    Point y = x;
    std::vector<Point> pts;
    std::vector<Scored> scored;
    std::vector<double> loss;
    for (int it = 0; it < s_.iterations; ++it) {
      pts.clear();
      // The order of points is fixed, as losses are read back by index: y at 0, feature i's up and
      // down probes at 1 + 2i and 2 + 2i, then the category changes. Three numeric features alone
      // make 7 points.
      pts.push_back(y);
      for (size_t i = 0; i < nn; ++i) {
        Point up = y, down = y;
        // For an integer feature the step covers at least one whole unit. With scale 4 and FD_STEP
        // 0.1 it is 0.25, since 0.1 would move the value by 0.4, which can round back and show no
        // change.
        up.u[i] += h_[i];
        down.u[i] -= h_[i];
        pts.push_back(std::move(up));
        pts.push_back(std::move(down));
      }
      size_t first_flip = pts.size();
      std::vector<std::pair<size_t, int>> flips;
      for (size_t k = 0; k < cat_pos_.size(); ++k) {
        for (int o = 0; o < (int)options_[k].size(); ++o) {
          if (o == y.cats[k]) continue;
          if (pp_ && o != 0 && o != cat_base_[k]) continue;  // present or absent only
          Point f = y;
          f.cats[k] = o;
          pts.push_back(std::move(f));
          flips.emplace_back(k, o);
        }
      }
      score(pts, scored, loss);
      track(pts, scored);

      // numeric block: proximal gradient step with momentum
      double lr = s_.lr * std::sqrt(1.0 - (double)it / s_.iterations);
      std::vector<double> g(nn);
      double largest = 0;
      for (size_t i = 0; i < nn; ++i) {
        // Slope of the weighted hinge loss plus the derivative of u squared. The absolute-value
        // term has no derivative at 0 and is handled by the shrinkage below.
        g[i] = c * (loss[1 + 2 * i] - loss[2 + 2 * i]) / (2.0 * h_[i]) + 2.0 * y.u[i];
        largest = std::max(largest, std::fabs(lr * g[i]));
      }
      // The whole step is scaled by one factor, which keeps its direction: a largest move of 4
      // with a limit of 1 gives 0.25.
      double shrink = largest > s_.max_step ? s_.max_step / largest : 1.0;
      Point next = y;
      for (size_t i = 0; i < nn; ++i) {
        double z = y.u[i] - shrink * lr * g[i];
        double t = lr * s_.beta;
        // Soft threshold: with t = 0.01, 0.03 becomes 0.02 and -0.005 becomes exactly 0, which
        // leaves that feature at its reference.
        z = z > t ? z - t : (z < -t ? z + t : 0.0);
        next.u[i] = std::clamp(z, ulo_[i], uhi_[i]);
      }
      // categorical block: the best single change, when it lowers the objective
      double here = c * loss[0] + cat_cost(y.cats);
      double best = here;
      for (size_t f = 0; f < flips.size(); ++f) {
        size_t r = first_flip + f;
        double obj = c * loss[r] + cat_cost(pts[r].cats);
        if (obj < best) {
          best = obj;
          // Just the categories are copied, so the numeric step computed above still applies. At
          // most one category changes per iteration.
          next.cats = pts[r].cats;
        }
      }
      // Momentum is 0 in the first iteration, 0.5 at it = 3, and approaches 1.
      double momentum = (double)it / (it + 3.0);
      Point ny = next;
      for (size_t i = 0; i < nn; ++i)
        ny.u[i] = std::clamp(next.u[i] + momentum * (next.u[i] - x.u[i]), ulo_[i], uhi_[i]);
      // Both moves have to follow the loop above, which still reads the previous x and next.
      x = std::move(next);
      y = std::move(ny);
    }
    // The loop scores y and its neighbours but not the final x, so x needs one more call to become
    // a candidate.
    pts.assign(1, x);
    score(pts, scored, loss);
    track(pts, scored);
  }

  py::object cell(const Scored& s, size_t j) const {
    size_t n = slot_[j], k = slot_[j];
    // The slot number is valid in one set of vectors only; is_cat_ decides which.
    if (is_cat_[j]) return options_[k][s.cats[k]];
    double v = s.v[n];
    return integer_[n] ? py::object(py::int_((long long)v)) : py::object(py::float_(v));
  }

  py::list values(const Scored& s) const {
    py::list out;
    for (size_t j = 0; j < d_; ++j) out.append(cell(s, j));
    return out;
  }

  // Importances: each feature's share of the standardised change from the
  // reference (the record for a contrast point, the base values for a
  // pertinent positive); a changed category counts one unit.
  py::list importance(const Scored& s, bool from_record) const {
    // Shares add up to 1 when something changed: moves of 1 and 3 units give 0.25 and 0.75. With
    // no change they are all 0, which avoids dividing by zero.
    std::vector<double> w(d_, 0.0);
    size_t n = 0, k = 0;
    double total = 0;
    for (size_t j = 0; j < d_; ++j) {
      if (is_cat_[j]) {
        int ref = from_record ? 0 : cat_ref(k);
        w[j] = s.cats[k] != ref ? 1.0 : 0.0;
        ++k;
      } else {
        double ref = from_record ? v0_[n] : ref_[n];
        w[j] = std::fabs(s.v[n] - ref) / scale_[n];
        ++n;
      }
      total += w[j];
    }
    py::list out;
    for (size_t j = 0; j < d_; ++j) out.append(py::float_(total > 0 ? w[j] / total : 0.0));
    return out;
  }

  py::dict pn_result() const {
    py::dict out;
    // The same keys are present when nothing was found, with None as their values.
    if (!have_best_) {
      out["pn"] = py::none();
      out["pn-feature-importance"] = py::none();
      out["pn-class"] = py::none();
      out["pn-probability"] = py::none();
      return out;
    }
    out["pn"] = values(best_);
    out["pn-feature-importance"] = importance(best_, true);
    out["pn-class"] = py::int_(best_.cls);
    out["pn-probability"] = py::float_(best_.prob);
    return out;
  }

  py::dict pp_result(const Point& origin) const {
    py::dict out;
    // Here a missing result is an empty list, unlike the None of the other mode.
    out["pp"] = have_best_ ? py::object(values(best_)) : py::object(py::list());
    out["pp-feature-importance"] = have_best_ ? py::object(importance(best_, false)) : py::object(py::list());
    // closest point of another class to the pertinent positive (to the record
    // when there is none)
    std::vector<double> ref_v;
    std::vector<int> ref_c;
    if (have_best_) {
      ref_v = best_.v;
      ref_c = best_.cats;
    } else {
      for (size_t i = 0; i < num_pos_.size(); ++i) ref_v.push_back(value(i, origin.u[i]));
      ref_c = origin.cats;
    }
    // Points into others_, which must not grow while this pointer is in use.
    const Scored* closest = nullptr;
    double nearest = kInf;
    for (const Scored& s : others_) {
      double dist = 0;
      for (size_t i = 0; i < ref_v.size(); ++i) {
        double e = (s.v[i] - ref_v[i]) / scale_[i];
        dist += e * e;
      }
      for (size_t k = 0; k < ref_c.size(); ++k) dist += s.cats[k] != ref_c[k] ? 1.0 : 0.0;
      if (dist < nearest) {
        nearest = dist;
        closest = &s;
      }
    }
    if (closest) {
      out["closest-point-to-pp-with-different-class"] = values(*closest);
      // Measured from the record, whereas the pertinent positive's own importances are measured
      // from the base values.
      out["feature-imp-closest-point"] = importance(*closest, true);
      out["different-class"] = py::int_(closest->cls);
      out["different-class-probability"] = py::float_(closest->prob);
    } else {
      out["closest-point-to-pp-with-different-class"] = py::none();
      out["feature-imp-closest-point"] = py::none();
      out["different-class"] = py::none();
      out["different-class-probability"] = py::none();
    }
    return out;
  }

  py::object self_;
  py::object model_;
  bool pp_;
  Settings s_;
  size_t d_ = 0;
  std::vector<py::object> x0_;
  std::vector<bool> is_cat_;
  std::vector<size_t> num_pos_, cat_pos_;
  std::vector<size_t> slot_;  // index of each position among its kind
  // numeric features, in position order
  std::vector<double> v0_, ref_, scale_, ulo_, uhi_, h_;
  std::vector<bool> integer_;
  // categorical features, in position order
  std::vector<std::vector<py::object>> options_;
  std::vector<int> cat_base_;
  int t0_ = -1;
  // Set when the current round accepted a point; have_best_ and best_distance_ cover all rounds.
  bool found_ = false;
  bool have_best_ = false;
  double best_distance_ = kInf;
  Scored best_;
  // Collected over all rounds without removing duplicates, so it can grow with iterations, search
  // steps and probes per iteration.
  std::vector<Scored> others_;
};

// Result for a record without values; the model is not called.
py::dict empty_result(bool pp) {
  py::dict out;
  if (pp) {
    out["pp"] = py::list();
    out["pp-feature-importance"] = py::list();
  } else {
    out["pn"] = py::none();
    out["pn-feature-importance"] = py::none();
  }
  return out;
}

// The mode is compared by Python equality and rejected before any model call.
py::object explain(py::object self, py::object test_data, py::object mode) {
  bool pp;
  if (mode.equal(py::str("pp")))
    pp = true;
  else if (mode.equal(py::str("pn")))
    pp = false;
  else
    kv::raise_value_error("Unknown mode " + std::string(kv::repr(mode)) + "; expected 'pp' or 'pn'");
  py::dict out;
  kv::as_python([&] {
    Search search(self, test_data, pp);
    out = search.size() == 0 ? empty_result(pp) : search.run();
  });
  return out;
}

}  // namespace

PYBIND11_MODULE(cem, m) {
  G.bind(m);
  G.import_module("numpy", "np");

  kv::ClassBuilder(G, "Cem")
      .doc("Contrastive explanation optimiser: pertinent positives and negatives of one record, found by an "
           "elastic-net regularised hinge-loss search (FISTA) over the model's class probabilities.")
      .attr("MAX_ITERATIONS", py::int_(50))
      .attr("SEARCH_STEPS", py::int_(4))
      .attr("C_INIT", py::float_(10.0))
      .attr("BETA", py::float_(0.1))
      .attr("KAPPA", py::float_(0.1))
      .attr("LEARNING_RATE", py::float_(0.1))
      .attr("FD_STEP", py::float_(0.1))
      .attr("MAX_STEP", py::float_(1.0))
      .def(
          "__init__",
          [](py::object self, py::object model, py::object base_value, py::object categorical_counts, py::object sd,
             py::object lb, py::object ub, py::object data_size, py::object debug) {
            // Arguments are stored as given. Sizes and values are checked when explain builds its
            // Search, so attributes changed between calls take effect on the next one.
            py::setattr(self, "model", model);
            py::setattr(self, "base_value", base_value);
            py::setattr(self, "categorical_counts", categorical_counts);
            py::setattr(self, "sd", sd);
            py::setattr(self, "lb", lb);
            py::setattr(self, "ub", ub);
            py::setattr(self, "data_size", data_size);
            py::setattr(self, "debug", debug);
          },
          py::arg("self"), py::arg("model"), py::arg("base_value"), py::arg("categorical_counts"), py::arg("sd"),
          py::arg("lb"), py::arg("ub"), py::arg("data_size"), py::arg("debug") = false)
      .def("explain", &explain, py::arg("self"), py::arg("test_data"), py::arg("mode"))
      .finish();
}

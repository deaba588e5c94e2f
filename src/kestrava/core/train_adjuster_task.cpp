// Transformer-fitting job: fits the configured fairness transformer on the
// training table and saves it to <output_file_path>/transformer.pkl.
#include "kv/spark_job.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const std::string kStartBanner = kv::job::banner("Train Adjuster Task", "Start");
const std::string kEndBanner = kv::job::banner("Train Adjuster Task", "End");

using kv::job::log;
using kv::as_python;

// The driver writes the transformer file itself, so the output lies on its
// local file system: a plain path is used as given; a path that names a
// scheme is read as Spark reads it (the checkpoint folder goes there too),
// and only a "file:" one is taken, as its local path.
py::object driver_path(py::handle self, py::handle path) {
  if (!kv::names_scheme(kv::str(path))) return py::reinterpret_borrow<py::object>(path);
  std::string what = "output_file_path " + kv::str(kv::repr(self.attr("arguments").attr("get")("output_file_path")));
  std::optional<std::string> local = kv::spark_local_file(self.attr("spark").attr("sparkContext"), path, what);
  if (!local)
    kv::raise_value_error(what + " is not on the local file system: the transformer job writes only to local "
                          "paths (a path or a file: URI)");
  return py::str(*local);
}

// Makes the output folder before anything is fitted: "out/x/../fitted" makes
// out/x too, which opening "out/x/../fitted/..." needs. A path that cannot be
// a folder (a file stands there or above) fails here.
void make_output_folder(py::handle self, py::handle folder) {
  py::module_::import("os").attr("makedirs")(driver_path(self, folder), py::arg("exist_ok") = true);
}

// The guarded step: the manager fits the transformer; a failure is logged,
// saved as the exception trace and raised again.
py::object fit(py::handle self, py::handle configuration, py::handle data) {
  py::object arguments = self.attr("arguments");
  py::object result = py::none();
  try {
    as_python([&] {
      py::object manager = G("MetricManager")();
      py::object checkpoint_dir = arguments.attr("get")("output_file_path") + py::str("/sparkCheckpoints");
      make_output_folder(self, arguments.attr("get")("output_file_path"));
      result = manager.attr("fit_transformer")(self.attr("spark"), configuration, data,
                                               py::arg("checkpoint_dir") = checkpoint_dir);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling handling(e);
    kv::job::record_failure(self, e.value());
    throw;
  }
  return result;
}

// The file that writing `path` writes: the target of a symbolic link, as
// opening it would write through the link.
py::object written_file(py::handle os, py::handle path) {
  if (kv::truthy(os.attr("path").attr("islink")(path))) return os.attr("path").attr("realpath")(path);
  return py::reinterpret_borrow<py::object>(path);
}

// Removes the new files that stopped runs left beside `name` in `folder`:
// regular files of the job's own naming pattern only.
void remove_left_new_files(py::handle os, py::handle folder, py::handle name) {
  py::object stat = py::module_::import("stat");
  for (py::handle entry : os.attr("listdir")(folder)) {
    if (!kv::is_output_sibling(entry, name, kv::kNewOutput)) continue;
    py::object left = os.attr("path").attr("join")(folder, entry);
    if (kv::truthy(stat.attr("S_ISREG")(os.attr("lstat")(left).attr("st_mode")))) os.attr("remove")(left);
  }
}

// Pickles the fitted transformer into a new file beside `path` and moves it
// into place, so that a run that fails or is stopped at any point leaves the
// earlier file or the new one, whole. The new file takes the earlier one's
// permission bits; an earlier file that cannot be written is refused, as
// opening it for writing would be. A stopped run can leave its new file
// beside the output; the next run removes it.
void save(py::handle fitted, py::handle path) {
  py::object os = py::module_::import("os");
  py::object pickle = py::module_::import("pickle");
  py::object target = written_file(os, path);
  py::object folder = os.attr("path").attr("dirname")(target);
  py::object name = os.attr("path").attr("basename")(target);
  py::object listed = kv::truthy(folder) ? folder : py::object(py::str("."));
  remove_left_new_files(os, listed, name);

  py::object mode = py::none();
  if (kv::truthy(os.attr("path").attr("isfile")(target))) {
    kv::builtins("open")(target, "ab").attr("close")();  // refused as opening it for writing is
    mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
  }
  py::object fresh = os.attr("path").attr("join")(folder, kv::output_sibling(name, kv::kNewOutput, kv::new_output_token()));
  py::object file = kv::builtins("open")(fresh, "xb");
  try {
    pickle.attr("dump")(fitted, file);
    file.attr("flush")();
    os.attr("fsync")(file.attr("fileno")());
    file.attr("close")();
    if (!mode.is_none()) os.attr("chmod")(fresh, mode);
    os.attr("replace")(fresh, target);
  } catch (...) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    try {
      os.attr("remove")(fresh);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::object run_job(py::object self) {
  log(self, "Start running train adjuster task");
  py::object arguments = self.attr("arguments");
  py::object metric_configuration = kv::job::metric_configuration(arguments);
  py::dict configuration;
  configuration["configuration"] = metric_configuration;
  log(self, kStartBanner);

  py::object tables = G("get")(arguments, "tables");
  py::object data = self.attr("_TrainAdjusterTask__get_data")(tables, metric_configuration);

  py::object result = fit(self, configuration, data);
  if (result.is_none()) {
    log(self, "Fail to fit transformer");
  } else {
    py::object path = arguments.attr("get")("output_file_path") + py::str("/transformer.pkl");
    log(self, kv::format("Saving fitted transformer as {}", path));
    save(result, driver_path(self, path));
  }
  log(self, kEndBanner);
  return py::none();
}

py::object get_data(py::object self, py::object tables, py::object metric_configuration) {
  py::object training =
      kv::job::training_table(G, self, tables, "Found Training data connection info to fit transformer");

  return kv::job::read_training(G, self, training, metric_configuration, py::list(),
                                "_TrainAdjusterTask__get_num_partitions", /*bounds=*/true);
}

py::object get_num_partitions(py::object self, py::object training_table) {
  return kv::job::num_partitions(self, training_table);
}

}  // namespace

PYBIND11_MODULE(train_adjuster_task, m) {
  G.bind(m);
  G.import_from("kestrava.common.entity.config", "DataTable");
  G.import_from("telvarin.joblib.jobs.pruv_spark_job", "PruvBaseJob");
  G.import_from("telvarin.joblib.store_access", "DbUtils");
  G.import_from("telvarin.joblib.argument_tools", "get");
  G.import_from("kestrava.core.measure_hub", "MetricManager");

  kv::ClassBuilder(G, "TrainAdjusterTask", py::make_tuple(G("PruvBaseJob")))
      .doc("Spark job that fits the configured fairness transformer on the training table and saves it to "
           "<output_file_path>/transformer.pkl.")
      .def("run_job", &run_job, py::arg("self"))
      .def("__get_data", &get_data, py::arg("self"), py::arg("tables"), py::arg("metric_configuration"))
      .def("__get_num_partitions", &get_num_partitions, py::arg("self"), py::arg("training_table"))
      .finish();
}

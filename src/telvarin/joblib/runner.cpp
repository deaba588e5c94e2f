// Command that runs a job as a deployment does: builds the Spark session,
// creates the job class with a JSON file of job arguments, runs it and reports
// the final status and any exception trace.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Turns a command line into an exit code by checking the input, building a session, running the
// job on it and stopping the session whatever the outcome. Mistakes in the arguments file or the
// class name end as usage errors before Spark is started. Failures of the job itself are caught,
// printed as part of the report and turned into code 1. Interrupts and exits, which do not derive
// from Python's Exception, pass through after clean-up. Output goes through one helper that adapts
// text to the stream.
KV_MODULE_GLOBALS;

namespace {

const char* kDefaultJdbcJar = "/usr/share/java/postgresql.jar";

// ---------------------------------------------------------------------------
// Printing the report
// ---------------------------------------------------------------------------
// Every text of the report stays a Python str (a trace may hold lone
// surrogates, as Python gives for file names that are not UTF-8).

// `line` as `stream` can write it: unchanged when the stream's encoding (with
// its error handler) takes it, else with what it cannot encode as backslash
// escapes. A stream without an encoding takes text as it is.
py::object printable(py::handle stream, py::object line) {
  py::object encoding = py::getattr(stream, "encoding", py::none());
  if (!kv::is_text(encoding)) return line;
  py::object errors = py::getattr(stream, "errors", py::none());
  try {
    // A trial run: the encoded bytes are dropped, and what matters is whether the stream's codec
    // and error handler accept the text.
    line.attr("encode")(encoding, kv::is_text(errors) ? errors : py::str("strict"));
    return line;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_LookupError)) return line;  // a codec Python does not know: left to the stream
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
  }
  return line.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding);
}

// Ends the command with the parser's usage error (exit code 2), the message
// as the current sys.stderr can write it.
void usage_error(py::handle parser, py::object message) {
  // argparse's error() raises SystemExit, which travels on as a C++ exception, so the callers'
  // next statements are not reached.
  parser.attr("error")(printable(G("sys").attr("stderr"), std::move(message)));
}

// Prints a line of the report on the current sys.stdout.
void say(py::object line) {
  py::object out = G("sys").attr("stdout");
  G("print")(printable(out, std::move(line)), py::arg("file") = out);
}

py::str dotted_path(py::handle cls) { return kv::format("{}.{}", cls.attr("__module__"), cls.attr("__qualname__")); }

// format_exc describes the exception Python is handling at that moment, so both callers set up a
// kv::Handling before they call this.
py::str current_trace() { return G("traceback").attr("format_exc")(); }

// ---------------------------------------------------------------------------
// Job class and session
// ---------------------------------------------------------------------------

// The class named by a dotted path ("package.module.Class"), or the class
// given. The path stays a Python str throughout (from the command line it
// may hold lone surrogates, as Python gives for bytes that are not UTF-8).
py::object resolve_job_class(py::object job_class) {
  py::object cls = job_class;
  if (PyUnicode_Check(job_class.ptr())) {
    // Splits at the last dot: "a.b.Job" gives module "a.b" and name "Job". "Job" alone leaves the
    // separator and module empty, and "a.b." leaves the name empty; both are refused below. A
    // class nested in another cannot be named this way, as the outer class would be imported as a
    // module.
    py::tuple parts = job_class.attr("rpartition")(".");
    py::object module_name = parts[0];
    py::object name = parts[2];
    if (!kv::truthy(parts[1]) || !kv::truthy(module_name) || !kv::truthy(name))
      kv::raise(G("ValueError"), kv::format("The job class must be given as <module>.<ClassName>, got '{}'", job_class));
    py::object module = G("importlib").attr("import_module")(module_name);
    if (!py::hasattr(module, name)) kv::raise(G("ValueError"), kv::format("Module {} has no class {}", module_name, name));
    cls = module.attr(name);
  }
  // The type check comes first because issubclass raises its own, less helpful TypeError for
  // something that is not a class.
  if (!PyType_Check(cls.ptr()) || !kv::truthy(G("issubclass")(cls, G("PruvBaseJob"))))
    kv::raise_type_error("The job class must derive from PruvBaseJob, got " + kv::str(kv::repr(job_class)));
  return cls;
}

py::object build_session(py::object master, py::object warehouse, py::object app_name, py::object conf,
                         py::object jars) {
  kv::arg_list(conf, "conf");
  py::object os = G("os");
  // Makes Python workers run under the same interpreter as the driver, unless the environment
  // already names one. It has to be set before the session is created.
  os.attr("environ").attr("setdefault")("PYSPARK_PYTHON", G("sys").attr("executable"));
  // Made absolute so that the table folder and the catalog's database stay in one place, whatever
  // directory a later step resolves paths against.
  std::string folder = os.attr("path").attr("abspath")(warehouse).cast<std::string>();
  py::object builder = G("SparkSession").attr("builder").attr("master")(master).attr("appName")(app_name);
  // the embedded store: Spark-managed tables and their catalog in one folder
  builder = builder.attr("config")("spark.sql.warehouse.dir", folder)
                .attr("config")("spark.hadoop.javax.jdo.option.ConnectionURL",
                                "jdbc:derby:;databaseName=" + folder + "/metastore_db;create=true")
                .attr("config")("spark.driver.extraJavaOptions", "-Dderby.system.home=" + folder);
  // None and an empty text both leave spark.jars unset.
  if (kv::truthy(jars)) builder = builder.attr("config")("spark.jars", jars);
  if (!conf.is_none()) {
    for (py::handle item : conf) {
      std::string text = kv::str(item);
      // Only the first equals sign separates, so "k=a=b" sets k to "a=b" and "k=" sets an empty
      // value, while "=v" is refused for want of a key.
      auto eq = text.find('=');
      if (eq == std::string::npos || eq == 0) kv::raise_value_error("--conf takes KEY=VALUE, got '" + text + "'");
      // Applied after the settings above, so a KEY=VALUE for one of those keys replaces it, the
      // warehouse folder and jars included.
      builder = builder.attr("config")(text.substr(0, eq), text.substr(eq + 1));
    }
  }
  // getOrCreate hands back a session that is already active in the process; static settings such
  // as the warehouse folder then keep the values that session started with.
  py::object spark = builder.attr("enableHiveSupport")().attr("getOrCreate")();
  spark.attr("sparkContext").attr("setLogLevel")("WARN");
  return spark;
}

// ---------------------------------------------------------------------------
// Running a job
// ---------------------------------------------------------------------------

int run_job_class(py::object job_class, py::object arguments, py::object spark) {
  kv::arg_map(arguments, "arguments");
  // Resolved outside the try block: a bad class name or a class of the wrong kind raises to the
  // caller and is not reported as a failed job.
  py::object cls = resolve_job_class(job_class);
  py::str path = dotted_path(cls);
  py::object job;
  try {
    job = cls(arguments, py::arg("spark") = spark);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here without a
    // report.
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling handling(e);
    say(kv::format("Job: {}", path));
    say(kv::format("The job could not be created:\n{}", current_trace()));
    say(py::str("Result: failed"));
    return 1;
  }

  // the job's plain-text lines go to standard error while it runs
  py::object logger = job.attr("logger");
  py::object handler = G("logging").attr("StreamHandler")(G("sys").attr("stderr"));
  handler.attr("setFormatter")(G("logging").attr("Formatter")("%(asctime)s %(levelname)s %(name)s - %(message)s"));
  // Loggers are shared by name across the process, so the old setting is kept to be put back. Were
  // the handler left attached, a second run of the same class would write its lines twice.
  py::object propagate = logger.attr("propagate");
  logger.attr("addHandler")(handler);
  // Without this the root logger's handlers, if there are any, would print the same lines again.
  logger.attr("propagate") = false;

  py::object raised = py::none();
  try {
    job.attr("run_job")();
  } catch (py::error_already_set& e) {
    // Clean-up comes before the test for Exception, so an interrupted run also leaves the logger
    // as it was found.
    logger.attr("removeHandler")(handler);
    logger.attr("propagate") = propagate;
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling handling(e);
    // Kept as text while the exception is still being handled, because it is printed further down,
    // after the statuses.
    raised = current_trace();
  }
  logger.attr("removeHandler")(handler);
  logger.attr("propagate") = propagate;

  py::list history = job.attr("status_history");
  py::list statuses;
  for (py::handle s : history) statuses.append(kv::pystr(s));
  py::object trace = job.attr("exception_trace");
  say(kv::format("Job: {}", path));
  py::object none_reported = py::str("(none reported)");
  say(kv::format("Statuses: {}", history.empty() ? none_reported : py::str(" -> ").attr("join")(statuses)));
  // Taken from the history and not from the job's status attribute, so it agrees with the line
  // printed just before.
  say(kv::format("Final status: {}", history.empty() ? none_reported : py::object(statuses[statuses.size() - 1])));
  if (!trace.is_none()) say(kv::format("Exception trace: {}", kv::pystr(trace)));
  if (!raised.is_none()) say(kv::format("The job raised:\n{}", raised));
  // A job can fail in two ways: run_job raises, or it catches the error, saves a trace and returns
  // normally. Either gives 1. The status texts play no part, so a last status of "FAILED" without
  // a trace still counts as success.
  bool ok = raised.is_none() && trace.is_none();
  say(py::str(ok ? "Result: succeeded" : "Result: failed"));
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

int run_command(py::object argv) {
  // The parser is built first because later checks report through it.
  py::object argparse = G("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "telvarin-run",
      py::arg("description") = "Runs a job class with a JSON file of job arguments on a Spark session.");
  parser.attr("add_argument")("job_class", py::arg("help") =
                                               "dotted path of the job class, e.g. "
                                               "kestrava.core.measure_run_task.MeasureRunTask");
  parser.attr("add_argument")("arguments_file", py::arg("help") = "JSON file holding the job arguments (an object)");
  parser.attr("add_argument")("--master", py::arg("default") = "local[*]",
                              py::arg("help") = "Spark master URL (default: local[*])");
  parser.attr("add_argument")("--warehouse", py::arg("default") = "spark-warehouse",
                              py::arg("help") = "folder of the embedded store (default: ./spark-warehouse)");
  // Looked up when the command runs, so on a machine without the driver the default is None and no
  // jar is requested.
  bool jar_found = kv::truthy(G("os").attr("path").attr("isfile")(kDefaultJdbcJar));
  parser.attr("add_argument")("--jars", py::arg("default") = jar_found ? py::object(py::str(kDefaultJdbcJar)) : py::object(py::none()),
                              py::arg("help") = "comma-separated jars for the session (default: the PostgreSQL "
                                                "JDBC driver at /usr/share/java/postgresql.jar when present)");
  parser.attr("add_argument")("--conf", py::arg("action") = "append", py::arg("default") = py::list(),
                              py::arg("metavar") = "KEY=VALUE", py::arg("help") = "extra Spark setting (repeatable)");
  parser.attr("add_argument")("--app-name", py::arg("default") = py::none(),
                              py::arg("help") = "Spark application name (default: the job class name)");
  // With argv None, argparse reads the process's own command line.
  py::object ns = parser.attr("parse_args")(argv);

  py::object arguments;
  try {
    py::object file = kv::builtins("open")(ns.attr("arguments_file"), py::arg("encoding") = "utf-8");
    try {
      arguments = G("json").attr("load")(file);
    } catch (...) {
      // Closes the file when parsing fails as well, before the error goes on to become a usage
      // error.
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (py::error_already_set& e) {
    // Covers an unreadable file, bytes that are not UTF-8 and malformed JSON alike.
    if (!e.matches(PyExc_Exception)) throw;
    usage_error(parser, kv::format("cannot read the job arguments from {}: {}", ns.attr("arguments_file"), e.value()));
  }
  // json.load gives a plain dict for an object; valid JSON such as [1] or 3 ends here.
  if (!PyDict_CheckExact(arguments.ptr()))
    usage_error(parser, kv::format("the job arguments in {} must be a JSON object", ns.attr("arguments_file")));

  py::object cls;
  try {
    // Importing the job's module happens here, so an import error inside it is also shown as a
    // usage error. run_job_class receives the class itself and just repeats the subclass check.
    cls = resolve_job_class(ns.attr("job_class"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    usage_error(parser, kv::pystr(e.value()));
  }

  py::object app_name = ns.attr("app_name");
  if (app_name.is_none()) app_name = cls.attr("__name__");
  // This step and run_job_class are called through G under the names registered below, as Python
  // functions, which is why the exit code needs a cast.
  py::object spark = G("build_session")(ns.attr("master"), ns.attr("warehouse"), app_name, ns.attr("conf"),
                                             ns.attr("jars"));
  int code = 1;
  try {
    code = G("run_job_class")(cls, arguments, spark).cast<int>();
  } catch (...) {
    // Catches everything, interrupts included, so that the session does not outlive the command.
    spark.attr("stop")();
    throw;
  }
  spark.attr("stop")();
  return code;
}

}  // namespace

PYBIND11_MODULE(runner, m) {
  G.bind(m);
  G.import_module("argparse");
  G.import_module("importlib");
  G.import_module("json");
  G.import_module("logging");
  G.import_module("os");
  G.import_module("sys");
  G.import_module("traceback");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("telvarin.joblib.jobs.pruv_spark_job", "PruvBaseJob");

  m.def("build_session", &build_session, py::arg("master") = "local[*]", py::arg("warehouse") = "spark-warehouse",
        py::arg("app_name") = "telvarin-job", py::arg("conf") = py::none(), py::arg("jars") = py::none(),
        "Spark session for a job: the given master, the embedded store (tables and catalog) in `warehouse`, "
        "extra jars (such as the JDBC driver) and KEY=VALUE settings.");
  // With spark left as None the job's constructor gets or creates a session itself; run_job_class
  // does not stop a session, whichever way it came.
  m.def("run_job_class", &run_job_class, py::arg("job_class"), py::arg("arguments"), py::arg("spark") = py::none(),
        "Creates the job class (a class or its dotted path) with the job arguments, runs it and prints the "
        "statuses, the final status and any exception trace (what the output cannot encode as backslash "
        "escapes). Returns 0 when the job ran without a failure, else 1.");
  m.def("main", &run_command, py::arg("argv") = py::none(),
        "Command-line entry: telvarin-run [--master URL] [--warehouse DIR] [--jars JARS] [--conf KEY=VALUE] "
        "JOB_CLASS ARGUMENTS_JSON. Returns the exit code.");
}

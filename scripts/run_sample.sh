#!/usr/bin/env bash
# Runs the evaluation job (MeasureRunTask) on the bundled sample data set in
# the embedded store, then fits the fair score transformer on it
# (TrainAdjusterTask). Everything it writes lands below out/sample/.
#   usage: scripts/run_sample.sh [--skip-setup]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [ "${1:-}" != "--skip-setup" ]; then
  bash scripts/setup.sh
fi

venv="$root/.venv"
export PYSPARK_PYTHON="$venv/bin/python"
export SPARK_LOCAL_IP="${SPARK_LOCAL_IP:-127.0.0.1}"
runner="$venv/bin/telvarin-run"
warehouse="$root/out/sample/spark-warehouse"
mkdir -p "$warehouse" out/sample/transformer

echo "== Loading samples/scored_records.csv into the embedded store (kv_samples.scored_records)"
csv="$root/samples/scored_records.csv"
"$venv/bin/spark-sql" --master 'local[2]' \
  --conf spark.ui.enabled=false \
  --conf "spark.sql.warehouse.dir=$warehouse" \
  --conf "spark.hadoop.javax.jdo.option.ConnectionURL=jdbc:derby:;databaseName=$warehouse/metastore_db;create=true" \
  --conf "spark.driver.extraJavaOptions=-Dderby.system.home=$warehouse" \
  -S -e "
CREATE DATABASE IF NOT EXISTS kv_samples;
CREATE TEMPORARY VIEW sample_csv USING csv
  OPTIONS (path '${csv//\'/\\\'}', header 'true', inferSchema 'true', timestampFormat 'yyyy-MM-dd HH:mm:ss');
DROP TABLE IF EXISTS kv_samples.scored_records;
DROP TABLE IF EXISTS kv_samples.explanations;
CREATE TABLE kv_samples.scored_records USING parquet AS SELECT * FROM sample_csv;
SELECT count(*) AS loaded_rows FROM kv_samples.scored_records;
" 2> out/sample/load.log || { echo "Loading the sample failed; see out/sample/load.log" >&2; exit 1; }

echo
echo "== MeasureRunTask (samples/measure_job.json)"
measure_rc=0
"$runner" --warehouse "$warehouse" kestrava.core.measure_run_task.MeasureRunTask samples/measure_job.json \
  || measure_rc=$?
output="$root/out/sample/measure/output.json"
echo
echo "Output dataset: $output"
if [ -d "$output" ]; then
  part=$(ls "$output"/part-* | head -n 1)
  echo "Part file: $part"
  head -c 4000 "$part"
  echo
fi

echo
echo "== TrainAdjusterTask (samples/train_adjuster_job.json)"
train_rc=0
"$runner" --warehouse "$warehouse" kestrava.core.train_adjuster_task.TrainAdjusterTask samples/train_adjuster_job.json \
  || train_rc=$?
if [ -f out/sample/transformer/transformer.pkl ]; then
  echo "Saved transformer: $root/out/sample/transformer/transformer.pkl ($(wc -c < out/sample/transformer/transformer.pkl) bytes)"
fi

if [ $measure_rc != 0 ] || [ $train_rc != 0 ]; then
  echo
  echo "A job reported a failure (see its report above)." >&2
  exit 1
fi

"""Memory of the dashboard client's submission queue while the server does not answer.

    PYTHONPATH=build-rel python bench/bench_saas_queue.py [--records 500] [--rows 400]
    PYTHONPATH=build-rel python bench/bench_saas_queue.py --rows 0 [--records 500]

Two child interpreters do the same work: small data pipelines (--rows rows of the bundled sample,
the logistic-regression preset, the default steps) in the default project, recorded, until
--records records have been stored. One is logged out; the other is logged in to a loopback
server that accepts every connection and never answers, so the first request waits for its
deadline and every later record waits in the queue. Each child reports, after the last record,
the records and bytes of bodies waiting in the queue and the peak resident memory of the
process; the difference of the two peaks is what the waiting costs. The logged-in child then
exits without waiting for the server (EXIT_TIMEOUT 0).

With --rows 0 no pipeline runs: each record is a new pipeline row (with five metric rows) of the
default project, made directly, so the records and the project grow as with small data pipelines
without the model fits' time.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading

CHILD = """
import json, logging, resource, sys
import zorv_core
from zorv_core import saas
from zorv_core.db import handlers

logging.getLogger("zorv_core").setLevel(logging.CRITICAL)
server = {server!r}
if server:
    getattr(saas, "__current_config").update(server=server, token="t")
    saas.EXIT_TIMEOUT = 0.0
stored = 0
submit = saas.submit_record_to_dashboard
def counting(record):
    global stored
    stored += 1
    submit(record)
saas.submit_record_to_dashboard = counting

from zorv_core.db import models
from zorv_core.db.models import MetricsRecord, PipelineRecord, ProjectRecord
if {rows} == 0:
    while stored < {records}:
        with models.get_session() as session:
            project = ProjectRecord.get_default_project(session)
            row = PipelineRecord(name=f"p{{stored}}", type="data", project_id=project.id, raw_pipeline=b"x")
            session.add(row)
            session.add_all(MetricsRecord(pipeline=row, kind="computed", result={{"accuracy": 0.5, "i": i}}) for i in range(5))
            session.commit()
            saas.submit_record_to_dashboard(row)
    queued = list(saas._pending)
    print(json.dumps({{"records": stored, "pipelines": stored, "queued": len(queued),
                      "queued_bytes": sum(len(item[1]) for item in queued),
                      "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}}))
    sys.exit(0)
data = zorv_core.load_sample("adult").head({rows})
params = zorv_core.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                              positive_outcome_label=">50K", negative_outcome_label="<=50K")
loader = zorv_core.dataset_loader_from_pandas(
    data, label="income", bias_params=params,
    transforms=[zorv_core.ConvertUnknownToNaN, zorv_core.Dropna, zorv_core.EncodeLabels])
pipelines = 0
while stored < {records}:
    zorv_core.DataPipeline(loader, model=zorv_core.model.DefaultLogisticRegression()).run()
    pipelines += 1
queued = list(saas._pending)
print(json.dumps({{"records": stored, "pipelines": pipelines, "queued": len(queued),
                  "queued_bytes": sum(len(item[1]) for item in queued),
                  "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}}))
"""


class StalledServer:
    """Accepts connections on 127.0.0.1 and never answers; closes them when stopped."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                self.held.append(self.sock.accept()[0])
            except socket.timeout:
                continue

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for conn in self.held:
            conn.close()
        self.sock.close()


def run_child(server, records, rows, data_home):
    env = dict(os.environ, XDG_DATA_HOME=data_home)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(server=server, records=records,
                                                                             rows=rows))],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=500)
    parser.add_argument("--rows", type=int, default=400)
    args = parser.parse_args()
    server = StalledServer()
    results = {}
    try:
        for side, url in (("logged out", None), ("stalled server", server.url)):
            home = tempfile.mkdtemp(prefix="zorv-bench-queue-")
            try:
                results[side] = run_child(url, args.records, args.rows, home)
            finally:
                shutil.rmtree(home, ignore_errors=True)
    finally:
        server.stop()
    for side, result in results.items():
        print(f"{side}: {result['records']} records of {result['pipelines']} pipelines; "
              f"{result['queued']} queued, {result['queued_bytes'] / 2**20:.2f} MiB of bodies; "
              f"peak {result['peak_kib'] / 1024:.0f} MiB")
    more = (results["stalled server"]["peak_kib"] - results["logged out"]["peak_kib"]) / 1024
    print(f"the stalled server's queue: {more:+.0f} MiB of peak resident memory")


if __name__ == "__main__":
    sys.exit(main())

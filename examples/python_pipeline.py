"""The netfeat Python package on the sample log: the flow features as a
DataFrame, an IsolationForest pipeline trained on them, and its predictions
written back onto the events with tag.

From the repository root, after building (see docs/python.md):
    PYTHONPATH=python NETFEAT_LIBRARY_DIR=build:build/src/reader \
        /usr/bin/python3 examples/python_pipeline.py [LOG]
"""
import pathlib
import sys

from sklearn.ensemble import IsolationForest
from sklearn.pipeline import make_pipeline

import netfeat
import pandas as pd

log = sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path(__file__).with_name("sample.ndjson"))
pd.set_option("display.width", 120)
pd.set_option("display.max_columns", 20)

# 1. The flow rows of the log, indexed by (file, line), uint64 columns.
flow = netfeat.read_features(log, "flow")
print(flow.iloc[:3, :5])
print("%d flow rows, %d columns" % flow.shape)

# 2. A pipeline: FlowFeatures fixes the columns at fit, IsolationForest
#    labels each event -1 (anomaly) or 1.
pipeline = make_pipeline(netfeat.FlowFeatures(), IsolationForest(random_state=0))
pipeline.fit(log)

# 3. Score the log batch by batch and write the labels back onto the events.
anomalies = 0
for batch in netfeat.read_log(log, protocols=["flow"], keep_lines=True):
    events = batch.events("flow")  # the batch's flow events as a JSON array
    labels = pipeline.predict(events)
    tagged = netfeat.tag(events, labels)
    anomalies += sum(event["anomaly"] for event in tagged)
    summary = netfeat.summarize({"flow": tagged})
print("tagged: %d of %d flow events are anomalies" % (anomalies, len(flow)))
print("summary of the last batch:", summary)

# Parses crash-report envelopes with the service's own client library
# (Debian's python3-sentry-sdk) and prints what it found as JSON, one entry per
# file named on the command line. A file it cannot parse ends it with an error.
import json
import sys

from sentry_sdk.envelope import Envelope

out = []
for name in sys.argv[1:]:
    with open(name, "rb") as f:
        envelope = Envelope.deserialize(f.read())
    items = []
    for item in envelope.items:
        items.append({
            "headers": item.headers,
            "type": item.type,
            "json": json.loads(item.payload.get_bytes()),
        })
    out.append({"headers": envelope.headers, "items": items})
json.dump(out, sys.stdout)

"""picture - the soak's timeline as one PNG: the faults, the panel lines,
the flag files, the SNMP values and the alerts against time, green where
the appliance is healthy. A person reads this instead of the logs."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

from soak import ADDRESS, KINDS  # noqa: E402

HEALTHY_COLOUR = "#4caf50"
OTHER_COLOURS = ("#ff9800", "#e53935", "#8e24aa", "#1e88e5", "#6d4c41", "#00acc1", "#9e9e9e",
                 "#d81b60")
# No greens: green means healthy.
KIND_COLOURS = dict(zip((k.name for k in KINDS), (
    "#1f77b4", "#aec7e8", "#ff7f0e", "#ffbb78", "#d62728", "#ff9896", "#9467bd", "#c5b0d5",
    "#8c564b", "#c49c94", "#e377c2", "#f7b6d2", "#7f7f7f")))
KIND_NUMBERS = {k.name: i + 1 for i, k in enumerate(KINDS)}


def _panel_text(n, text):
    if n == 1 and text.startswith("GPS 2"):
        return "GPS <fix time>"
    return text or "(empty)"


# (label, healthy value, function of a snapshot or walk giving the shown value)
PANEL_ROWS = (
    ("line 0", ADDRESS, lambda s: _panel_text(0, s.lines[0])),
    ("line 1", "GPS <fix time>", lambda s: _panel_text(1, s.lines[1])),
    ("line 2", "Radio Antenna OK", lambda s: _panel_text(2, s.lines[2])),
    ("line 3", "Synchronised (GPS)", lambda s: _panel_text(3, s.lines[3])),
    ("line 5", "GPS GPRMC Data OK", lambda s: _panel_text(5, s.lines[5])),
    ("/tmp/gpsvalid", "present", lambda s: "present" if s.flags["/tmp/gpsvalid"] else "absent"),
    ("/tmp/ntpsyncsrc", "GPS", lambda s: s.flags["source"] or "(none)"),
    ("/tmp/_psu1", "present", lambda s: "present" if s.flags["/tmp/_psu1"] else "absent"),
    ("/tmp/_psu2", "present", lambda s: "present" if s.flags["/tmp/_psu2"] else "absent"),
)
SNMP_ROWS = (
    ("SNMP state", 1, "morvaneVYRNTPCurrentState"),
    ("SNMP GPS antenna", 1, "morvaneVYRGpsAntennaState"),
    ("SNMP GPS data", 1, "morvaneVYRGpsDataStatus"),
    ("SNMP NTP daemon", 1, "morvaneVYRDaemonNTPState"),
    ("SNMP PSU state", 1, "morvaneVYRPSUState"),
)


def _spans(points, end):
    """[(start, width, value)] from [(time, value)] held until the next point."""
    spans = []
    for i, (t, value) in enumerate(points):
        until = points[i + 1][0] if i + 1 < len(points) else end
        if spans and spans[-1][2] == value:
            start, _, _ = spans[-1]
            spans[-1] = (start, until - start, value)
        else:
            spans.append((t, until - t, value))
    return spans


def _row(ax, y, spans, healthy, legend):
    colours = {healthy: HEALTHY_COLOUR}
    for _, _, value in spans:
        if value not in colours:
            colours[value] = OTHER_COLOURS[(len(colours) - 1) % len(OTHER_COLOURS)]
    for value, colour in colours.items():
        bars = [(s, w) for s, w, v in spans if v == value]
        if bars:
            ax.broken_barh(bars, (y - 0.4, 0.8), facecolors=colour)
    legend.append([(str(v), c) for v, c in colours.items() if any(v == s[2] for s in spans)])
    return colours


def _note(ax, y, items):
    """The values a row showed, each in its colour, right of the plot."""
    artist = None
    for text, colour in items:
        style = dict(color=colour, fontsize=8, fontweight="bold", va="center")
        if artist is None:
            artist = ax.text(1.005, y, text, transform=ax.get_yaxis_transform(), **style)
        else:
            artist = ax.annotate("  " + text, xycoords=artist, xy=(1, 0.5), **style)


def draw(soak, path):
    """soak: a Soak's record() (or the Soak itself)."""
    t0 = soak.faults_from
    end = (soak.ended - t0) / 60
    minutes = lambda t: (t - t0) / 60  # noqa: E731
    snaps = [s for s in soak.snapshots if s.time >= t0 - 30]
    walks = [w for w in soak.walks if w.answered and w.start >= t0 - 30]
    rows = [("faults", None)]
    rows += [(label, (healthy, value)) for label, healthy, value in PANEL_ROWS]
    rows += [(label, (healthy, name)) for label, healthy, name in SNMP_ROWS]
    rows.append(("alerts", None))
    height = 1.6 + 0.42 * len(rows)
    fig, ax = plt.subplots(figsize=(16, height))
    ys = {label: len(rows) - 1 - i for i, (label, _) in enumerate(rows)}
    notes = {}

    for o in soak.outcomes:
        a, b, c = minutes(o.injected), minutes(o.recovered), minutes(o.cleared_at)
        colour = KIND_COLOURS[o.kind]
        ax.broken_barh([(a, max(b - a, 0.05))], (ys["faults"] - 0.4, 0.8), facecolors=colour)
        ax.broken_barh([(b, max(c - b, 0.02))], (ys["faults"] - 0.4, 0.8), facecolors=colour,
                       alpha=0.35)
        ax.text(a + max(b - a, 0.05) / 2, ys["faults"], str(KIND_NUMBERS[o.kind]), ha="center",
                va="center", fontsize=7)
        if o.missed or o.not_cleared:
            ax.plot([a], [ys["faults"]], marker="X", color="red", markersize=12)
    for label, healthy, value in PANEL_ROWS:
        legend = []
        points = [(minutes(s.time), value(s)) for s in snaps]
        _row(ax, ys[label], _spans(points, end), healthy, legend)
        notes[label] = legend[0]
    for label, healthy, name in SNMP_ROWS:
        legend = []
        points = [(minutes(w.end), w.values.get(name)) for w in walks]
        _row(ax, ys[label], _spans(points, end), healthy, legend)
        notes[label] = legend[0]
    messages = sorted({a["message"] for a in soak.alerts})
    for i, message in enumerate(messages):
        times = [minutes(a["time"]) for a in soak.alerts
                 if a["message"] == message and a["time"] >= t0 - 30]
        ax.plot(times, [ys["alerts"]] * len(times), linestyle="none", marker="v", markersize=10,
                color=OTHER_COLOURS[(i + 1) % len(OTHER_COLOURS)], label=message)
    notes["alerts"] = [(m, OTHER_COLOURS[(i + 1) % len(OTHER_COLOURS)])
                       for i, m in enumerate(messages)] or [("none", "black")]
    notes["faults"] = [("number: kind (below); solid: fault held, light: until healthy; "
                        "X: a miss", "black")]

    ax.set_yticks([ys[label] for label, _ in rows])
    ax.set_yticklabels([label for label, _ in rows])
    for label, _ in rows:
        _note(ax, ys[label], notes.get(label, []))
    ax.set_xlim(min(0, minutes(snaps[0].time)) if snaps else 0, end)
    ax.set_ylim(-0.7, len(rows) - 0.3)
    ax.set_xlabel("minutes after the first fault")
    ax.grid(axis="x", alpha=0.3)
    handles = [Patch(facecolor=KIND_COLOURS[k.name], label=f"{KIND_NUMBERS[k.name]} {k.name}")
               for k in KINDS]
    handles += [Patch(facecolor=HEALTHY_COLOUR, label="healthy (panel, flags, SNMP)")]
    ax.legend(handles=handles + ax.get_legend_handles_labels()[0], loc="upper center",
              bbox_to_anchor=(0.5, -0.6 / height), ncol=5, fontsize=8, frameon=False)
    ax.set_title(f"Soak of {soak.minutes:g} min, seed {soak.seed}: panel, flags, SNMP and "
                 "alerts against the faults (green: healthy; values in their colours on the right)")
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)
